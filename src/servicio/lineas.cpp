#include "servicio/lineas.hpp"

#include <string_view>

#include <fmt/format.h>

#include "plataforma/log.hpp"

namespace servicio {

namespace {

using plataforma::Ajeno;

// Lines are added in the order their steps run.
class Renglones {
 public:
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    lineas_.push_back({plataforma::Prioridad::Error, fmt::format(f, std::forward<Args>(args)...)});
  }
  // Something that happened and the operator should know of (a record completed, an answer lost and found
  // stored), while all is well: written in a quiet log too.
  template <class... Args>
  void Aviso(fmt::format_string<Args...> f, Args&&... args) {
    lineas_.push_back({plataforma::Prioridad::Aviso, fmt::format(f, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) {
    lineas_.push_back({plataforma::Prioridad::Info, fmt::format(f, std::forward<Args>(args)...)});
  }
  std::vector<Linea> Tomar() { return std::move(lineas_); }

 private:
  std::vector<Linea> lineas_;
};

// The company lookup's lines, at the report step: why the device has no company.
void lineasEmpresa(Renglones& l, const Registro& r) {
  const auto& e = r.respuestas.empresa;
  if (e.empresa) return;
  // A failed lookup is an error line, also in a quiet log.
  if (e.fallo) {
    l.Error("No se encontró empresa integradora para {}: {}", Ajeno(r.data.Ident), e.motivo);
  } else {
    l.Info("No se encontró empresa integradora para {}: {}", Ajeno(r.data.Ident), e.motivo);
  }
}

// The alarm lookup's lines, at the alert step.
void lineasAlarma(Renglones& l, const Registro& r) {
  const auto& a = r.respuestas.alarma;
  const std::string_view ident = r.data.Ident;
  l.Info("ProcesarAlertas: dispID={}, evento={}", Ajeno(ident), Ajeno(r.respuestas.evento.eventNumber));
  switch (a.alarma) {
    case procesadores::Alarma::EventoInvalido:
      l.Error("Error convirtiendo evento a int: {}", *a.error);
      l.Error("Error procesando alertas para {}: {}", Ajeno(ident), *a.error);
      return;
    case procesadores::Alarma::FalloConsulta:
      l.Error("Error consultando dispconf_alarma: {}", *a.error);
      l.Error("Error procesando alertas para {}: {}", Ajeno(ident), *a.error);
      return;
    case procesadores::Alarma::SinConfiguracion:
      l.Info("No se encontró configuración de alarma para dispID={}, evento={}", Ajeno(ident), a.numEvento);
      return;
    case procesadores::Alarma::NoEsAlarma:
      l.Info("No es alarma para dispID={}, evento={}", Ajeno(ident), a.numEvento);
      return;
    case procesadores::Alarma::EsAlarma: return;
  }
}

// The report step's lines: written, found stored, or failed.
void lineasReporte(Renglones& l, const Registro& r, bool callarDuplicado) {
  const std::string_view ident = r.data.Ident;
  const auto& e = r.pasos.reporte;
  switch (e.estado) {
    case EstadoEscritura::Escrita: l.Info("Integración guardada para {}", Ajeno(ident)); return;
    case EstadoEscritura::Fallida:
      l.Error("Error insertando reporte integración para {}: {}", Ajeno(ident), *e.error);
      l.Error("Error en integración para {}: {}", Ajeno(ident), *e.error);
      return;
    case EstadoEscritura::YaEstaba:
    case EstadoEscritura::NoEscrita: break;
  }
  if (!callarDuplicado && r.respuestas.empresa.empresa && r.respuestas.reporteGuardado) {
    l.Info("Reporte integración duplicado para {} nroMensaje {}", Ajeno(ident), r.data.RecordSeqnum);
  }
}

void lineasAlerta(Renglones& l, const Registro& r) {
  const auto& e = r.pasos.alerta;
  if (e.estado != EstadoEscritura::Fallida) return;
  l.Error("No se pudo guardar la alerta: {}", *e.error);
  l.Error("Error procesando alertas para {}: {}", Ajeno(r.data.Ident), *e.error);
}

// A message found stored: what the completion wrote or failed to write, and then what it completed. A
// resend of a complete message says nothing.
void lineasCompletar(Renglones& l, const Registro& r) {
  lineasReporte(l, r, true);
  if (r.pasos.busquedaAlerta) {
    l.Error("Error procesando alertas para {}: {}", Ajeno(r.data.Ident), *r.pasos.busquedaAlerta);
  }
  lineasAlerta(l, r);
  std::vector<std::string_view> escritos;
  if (r.pasos.reporte.estado == EstadoEscritura::Escrita) escritos.push_back("reporte de integración");
  if (r.pasos.alerta.estado == EstadoEscritura::Escrita) escritos.push_back("alerta");
  if (!escritos.empty()) {
    l.Aviso("Mensaje {} completado en {}: {}", r.data.RecordSeqnum, Ajeno(r.dstTable), fmt::join(escritos, ", "));
  }
}

// A lookup that stopped the record before its first write.
void lineasDeConsulta(Renglones& l, const Registro& r, const Fallo& f) {
  const std::string_view ident = r.data.Ident;
  switch (f.paso) {
    case Paso::Existencia: l.Error("Error comprobando existencia en {}: {}", Ajeno(r.dstTable), f.error); return;
    case Paso::Evento: l.Error("Error resolviendo evento para {}: {}", Ajeno(ident), f.error); return;
    case Paso::Empresa: l.Error("No se encontró empresa integradora para {}: {}", Ajeno(ident), f.error); return;
    case Paso::Alarma:
      l.Info("ProcesarAlertas: dispID={}, evento={}", Ajeno(ident), Ajeno(r.respuestas.evento.eventNumber));
      l.Error("Error consultando dispconf_alarma: {}", f.error);
      l.Error("Error procesando alertas para {}: {}", Ajeno(ident), f.error);
      return;
    case Paso::AlertaGuardada: l.Error("Error procesando alertas para {}: {}", Ajeno(ident), f.error); return;
    default: return;
  }
}

}  // namespace

std::vector<Linea> LineasDe(const Registro& r) {
  Renglones l;
  const std::optional<Fallo>& f = r.fallo;
  if (f && f->paso == Paso::Decodificacion) {
    l.Error("Error parseando JSON en registro {}: {}", r.id, f->error);
    return l.Tomar();
  }
  if (f && f->paso == Paso::Tabla) return l.Tomar();
  if (f && f->paso != Paso::UltimaPosicion && f->paso != Paso::Historico) {
    lineasDeConsulta(l, r, *f);
    return l.Tomar();
  }
  // The writes, in their order.
  if (f && f->paso == Paso::UltimaPosicion) {
    l.Error("Error insertando/actualizando ultima_posicion para {}: {}", Ajeno(r.data.Ident), f->error);
    return l.Tomar();
  }
  if (r.pasos.ultimaPosicion) {
    l.Error("Error insertando/actualizando ultima_posicion para {}: {}", Ajeno(r.data.Ident), *r.pasos.ultimaPosicion);
  }
  // A failed history insert: its own line, then what was done about a lost answer, then, when it stays
  // failed, the pipeline's line: a failed insert shows as two identical lines.
  if (r.pasos.insercionFallida) l.Error("Error insertando en {}: {}", Ajeno(r.dstTable), *r.pasos.insercionFallida);
  const auto& comprobaciones = r.pasos.comprobacionesTrasPerdida;
  for (size_t i = 0; i < comprobaciones.size(); ++i) {
    l.Error("Error comprobando {} tras perder la respuesta (intento {} de {}): {}", Ajeno(r.dstTable), i + 1,
            kComprobacionesTrasPerdida, comprobaciones[i]);
  }
  if (f && f->paso == Paso::Historico) {
    l.Error("Error insertando en {}: {}", Ajeno(r.dstTable), f->error);
    return l.Tomar();
  }
  if (r.pasos.historico == EstadoHistorico::GuardadoSinRespuesta) {
    l.Aviso("Mensaje {} guardado en {} aunque se perdió la respuesta: se continúa", r.data.RecordSeqnum,
            Ajeno(r.dstTable));
  }
  switch (r.plan.accion) {
    case Accion::Borrar: break;
    case Accion::Completar: lineasCompletar(l, r); break;
    case Accion::Escribir:
      lineasEmpresa(l, r);
      lineasReporte(l, r, false);
      lineasAlarma(l, r);
      lineasAlerta(l, r);
      break;
  }
  return l.Tomar();
}

std::vector<Linea> LineasDeTabla(const std::string& dstTable, const plataforma::Error& error) {
  Renglones l;
  l.Error("Error creando tabla {}: {}", Ajeno(dstTable), error);
  l.Error("No se pudo crear la tabla destino {}: {}", Ajeno(dstTable), error);
  return l.Tomar();
}

Linea LineaDeMarcado(const plataforma::Error& error) {
  return {plataforma::Prioridad::Error, fmt::format("Error batch update: {}", error)};
}

void EscribirLineas(const std::vector<Linea>& lineas) {
  for (const auto& linea : lineas) {
    if (linea.prioridad == plataforma::Prioridad::Info && !plataforma::LogInformativo()) continue;
    plataforma::LogLine(linea.prioridad, linea.texto);
  }
}

}  // namespace servicio
