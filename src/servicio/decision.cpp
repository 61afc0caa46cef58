#include "servicio/decision.hpp"

#include "plataforma/numeros_de_error.hpp"
#include "servicio/clasificacion.hpp"

namespace servicio {

namespace {

// A report or alert step that failed for a passing reason: the row is left for a later pass, whose
// completion writes what is missing.
bool pendiente(const Escritura& e) {
  return e.estado == EstadoEscritura::Fallida && e.error && EsPasajera(*e.error);
}

std::optional<Fallo> fallaPendiente(const Pasos& p) {
  if (p.ultimaPosicion && EsPasajera(*p.ultimaPosicion)) return Fallo{Paso::UltimaPosicion, *p.ultimaPosicion};
  if (pendiente(p.reporte)) return Fallo{Paso::Reporte, *p.reporte.error};
  if (pendiente(p.alerta)) return Fallo{Paso::Alerta, *p.alerta.error};
  return std::nullopt;
}

// The stored message is the one the record resolves: same text (Existencia::MismoMensaje) and same event.
bool mismoEvento(const Respuestas& resp) {
  return resp.guardado && resp.guardado->evento && *resp.guardado->evento == resp.evento.eventNumber;
}

bool esEsteMensaje(const Respuestas& resp) { return resp.existencia == Existencia::MismoMensaje && mismoEvento(resp); }

}  // namespace

bool DetieneElRegistro(const plataforma::Error& e) { return EsPasajera(e); }

Existencia ExistenciaDe(const std::optional<helper::MensajeGuardado>& guardado, const std::string& completo) {
  if (!guardado) return Existencia::Nueva;
  return helper::MismoMensaje(guardado->completo, completo) ? Existencia::MismoMensaje : Existencia::OtroMensaje;
}

void ConocerGuardado(Registro& r, std::optional<helper::MensajeGuardado> guardado) {
  r.respuestas.existencia = ExistenciaDe(guardado, r.completo);
  r.respuestas.guardado = std::move(guardado);
}

bool EsEsteMensaje(const helper::MensajeGuardado& guardado, const Registro& r) {
  return helper::MismoMensaje(guardado.completo, r.completo) && guardado.evento &&
         *guardado.evento == r.respuestas.evento.eventNumber;
}

bool NecesitaConsultas(const Registro& r) { return r.respuestas.existencia != Existencia::OtroMensaje; }

bool PreguntarReporteGuardado(const Registro& r) { return r.respuestas.empresa.empresa.has_value(); }

bool PreguntarAlertaGuardada(const Registro& r) {
  return esEsteMensaje(r.respuestas) && r.respuestas.alarma.alarma == procesadores::Alarma::EsAlarma;
}

Plan Decidir(const Respuestas& respuestas) {
  const bool empresa = respuestas.empresa.empresa.has_value();
  const bool alarma = respuestas.alarma.alarma == procesadores::Alarma::EsAlarma;
  switch (respuestas.existencia) {
    case Existencia::OtroMensaje: return Plan{Accion::Borrar, false, false, false};
    case Existencia::MismoMensaje:
      // The same text under another event (the din.* inputs differ): another message, never completed with
      // an event that was not stored.
      if (!mismoEvento(respuestas)) return Plan{Accion::Borrar, false, false, false};
      // The alarm flag is the stored event's, as that event is the one asked.
      return Plan{Accion::Completar, empresa && !respuestas.reporteGuardado, alarma && !respuestas.alertaGuardada,
                  true};
    case Existencia::Nueva: break;
  }
  return Plan{Accion::Escribir, empresa && !respuestas.reporteGuardado, alarma, true};
}

std::optional<Fallo> RechazoDe(const Registro& r) {
  auto rechaza = [](const plataforma::Error& e) { return !plataforma::RechazoDelServidor(e).empty(); };
  if (r.fallo && rechaza(r.fallo->error)) return r.fallo;
  const Pasos& p = r.pasos;
  if (p.ultimaPosicion && rechaza(*p.ultimaPosicion)) return Fallo{Paso::UltimaPosicion, *p.ultimaPosicion};
  if (p.reporte.error && rechaza(*p.reporte.error)) return Fallo{Paso::Reporte, *p.reporte.error};
  if (p.busquedaAlerta && rechaza(*p.busquedaAlerta)) return Fallo{Paso::AlertaGuardada, *p.busquedaAlerta};
  if (p.alerta.error && rechaza(*p.alerta.error)) return Fallo{Paso::Alerta, *p.alerta.error};
  return std::nullopt;
}

Cierre CierreDe(const Registro& r) {
  Cierre c;
  // What the server refused whatever the row is nothing the row did: the row stays as it is, to be read
  // again once the server takes writes, and its message counts if its history row is stored.
  if (auto rechazo = RechazoDe(r)) {
    c.desenlace = Desenlace::Rechazada;
    c.firma = FirmaDe(*rechazo);
    c.guardado = !r.fallo && r.plan.accion == Accion::Escribir && r.pasos.historico != EstadoHistorico::NoEscrito;
    if (c.guardado) c.resultado = observabilidad::Resultado::Almacenado;
    return c;
  }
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

bool AplazaLosSiguientes(const Registro& r) { return r.fallo && SeReleeEnseguida(CierreDe(r).desenlace); }

}  // namespace servicio
