#include "servicio/decision.hpp"

#include "servicio/clasificacion.hpp"

namespace servicio {

namespace {

// A report or alert step that failed for a passing reason: the row is left for a later pass, whose
// completion writes what is missing.
bool pendiente(const Escritura& e) {
  return e.estado == EstadoEscritura::Fallida && e.error && EsPasajera(*e.error);
}

std::optional<Fallo> fallaPendiente(const Pasos& p) {
  if (pendiente(p.reporte)) return Fallo{Paso::Reporte, *p.reporte.error};
  if (pendiente(p.alerta)) return Fallo{Paso::Alerta, *p.alerta.error};
  return std::nullopt;
}

}  // namespace

bool DetieneElRegistro(const plataforma::Error& e) { return EsPasajera(e); }

Existencia ExistenciaDe(const std::optional<std::string>& mensajeGuardado, const std::string& completo) {
  if (!mensajeGuardado) return Existencia::Nueva;
  return helper::MismoMensaje(*mensajeGuardado, completo) ? Existencia::MismoMensaje : Existencia::OtroMensaje;
}

bool NecesitaConsultas(const Registro& r) { return r.respuestas.existencia != Existencia::OtroMensaje; }

bool PreguntarReporteGuardado(const Registro& r) { return r.respuestas.empresa.empresa.has_value(); }

bool PreguntarAlertaGuardada(const Registro& r) {
  return r.respuestas.existencia == Existencia::MismoMensaje &&
         r.respuestas.alarma.alarma == procesadores::Alarma::EsAlarma;
}

Plan Decidir(const Respuestas& respuestas) {
  const bool empresa = respuestas.empresa.empresa.has_value();
  const bool alarma = respuestas.alarma.alarma == procesadores::Alarma::EsAlarma;
  switch (respuestas.existencia) {
    case Existencia::OtroMensaje: return Plan{Accion::Borrar, false, false};
    case Existencia::MismoMensaje:
      return Plan{Accion::Completar, empresa && !respuestas.reporteGuardado, alarma && !respuestas.alertaGuardada};
    case Existencia::Nueva: break;
  }
  return Plan{Accion::Escribir, empresa && !respuestas.reporteGuardado, alarma};
}

Cierre CierreDe(const Registro& r) {
  Cierre c;
  if (r.fallo) {
    c.desenlace = DesenlaceDe(*r.fallo);
    c.firma = FirmaDe(*r.fallo);
    if (r.fallo->paso == Paso::Historico) c.resultado = observabilidad::Resultado::Fallido;
    if (r.fallo->paso == Paso::Decodificacion) c.resultado = observabilidad::Resultado::Ilegible;
    return c;
  }
  const std::optional<Fallo> falta = fallaPendiente(r.pasos);
  if (falta) {
    c.desenlace = Desenlace::FalloPasajero;
    c.firma = FirmaDe(*falta);
  }
  switch (r.plan.accion) {
    case Accion::Borrar:
      c.borrar = true;
      break;
    case Accion::Completar:
      c.borrar = !falta;
      break;
    case Accion::Escribir:
      c.guardado = true;
      c.marcar = !falta;
      c.resultado = observabilidad::Resultado::Almacenado;
      break;
  }
  return c;
}

bool SeReleeEnseguida(Desenlace d) { return d == Desenlace::FalloPasajero || d == Desenlace::FalloDesconocido; }

}  // namespace servicio
