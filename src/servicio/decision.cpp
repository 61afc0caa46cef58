#include "servicio/decision.hpp"

#include <utility>

#include <fmt/format.h>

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

Existencia existenciaDe(const std::optional<helper::MensajeGuardado>& guardado, const std::string& completo) {
  if (!guardado) return Existencia::Nueva;
  return helper::MismoMensaje(guardado->completo, completo) ? Existencia::MismoMensaje : Existencia::OtroMensaje;
}

// Outcomes that bring the row back at the very next pass.
bool seReleeEnseguida(Desenlace d) { return d == Desenlace::FalloPasajero || d == Desenlace::FalloDesconocido; }

void parar(Registro& r, Paso paso, plataforma::Error error) { r.fallo = Fallo{paso, std::move(error)}; }

// The din.* inputs are asked: the report code gave no number, the message's inputs are known, and a run of
// them is left.
bool preguntaEntradas(const Registro& r) {
  const auto& resp = r.respuestas;
  return helper::SinNumeroDeReporte(resp.evento.eventNumber) && r.entradas &&
         resp.tandaEntradas < helper::TandasDeEntradas(r.entradas->size());
}

// The event number is settled. Its text is the fixed one until the configuration gives its own; a number
// that does not read as an integer asks no configuration and is no alarm.
void numeroResuelto(Registro& r) {
  auto& resp = r.respuestas;
  resp.evento.eventDescription = std::string(helper::kEventoSinCodificar);
  if (!helper::NumeroConfigurable(resp.evento.eventNumber)) {
    resp.alarma = procesadores::AlarmaDeEventoInvalido(procesadores::NumeroDeEvento(resp.evento.eventNumber).error());
  }
  resp.ronda = Ronda::Configuracion;
}

std::string numeroDe(const Registro& r) { return fmt::format("{}", r.data.RecordSeqnum); }

// The lookups of one round, none when the record needs nothing of it.
std::vector<Pregunta> deRonda(const Registro& r, Ronda ronda, std::string_view baseAlertas) {
  using T = Pregunta::Tipo;
  const auto& d = r.data;
  const auto& resp = r.respuestas;
  // What the record needs: a plain duplicate asks no event, company or alarm lookup; an event number that
  // does not read as an integer asks no configuration.
  const std::optional<int64_t> configurable = helper::NumeroConfigurable(resp.evento.eventNumber);
  const bool consultas = NecesitaConsultas(r);
  const bool entradas = consultas && preguntaEntradas(r);
  const bool reporte = consultas && PreguntarReporteGuardado(r);
  const bool alerta = ronda == Ronda::AlertaTrasPerdida || (consultas && PreguntarAlertaGuardada(r));
  // The look for a history row after its insert is asked again after each failure.
  const int intento =
      ronda == Ronda::GuardadoTrasInsercion ? static_cast<int>(r.pasos.comprobacionesTrasPerdida.size()) : 0;
  auto una = [&](T tipo, Base base, plataforma::Consulta consulta) {
    return std::vector<Pregunta>{Pregunta{tipo, base, ronda, std::move(consulta), intento}};
  };
  switch (ronda) {
    case Ronda::Existencia:
      return una(T::NroMensaje, Base::Historicos, helper::ConsultaNroMensaje(r.dstTable, d.RecordSeqnum));
    case Ronda::Guardado:
    case Ronda::GuardadoTrasInsercion:
      return una(ronda == Ronda::Guardado ? T::MensajeGuardado : T::GuardadoTrasInsercion, Base::Historicos,
                 helper::ConsultaMensajeGuardado(r.dstTable, d.RecordSeqnum));
    case Ronda::NumeroPorReporte:
      if (!consultas) return {};
      return una(T::NumeroPorReporte, Base::Origen, helper::ConsultaNumeroPorReporte(d.ReportCode));
    case Ronda::NumeroPorEntradas:
      if (!entradas) return {};
      return una(T::NumeroPorEntradas, Base::Origen,
                 helper::ConsultaNumeroPorEntradas(d.ReportCode, *r.entradas, resp.tandaEntradas));
    case Ronda::Configuracion: {
      if (!consultas) return {};
      std::vector<Pregunta> ps;
      if (configurable) {
        ps.push_back({T::Configuracion, Base::Alerta, ronda, helper::ConsultaConfiguracionEvento(d.Ident, *configurable)});
      }
      ps.push_back({T::Empresa, Base::Alerta, ronda, procesadores::ConsultaEmpresa(d.Ident)});
      return ps;
    }
    case Ronda::ReporteGuardado:
      if (!reporte) return {};
      return una(T::ReporteGuardado, Base::Destino, procesadores::ConsultaReporteGuardado(d.Ident, numeroDe(r)));
    case Ronda::AlertaGuardada:
    case Ronda::AlertaTrasPerdida: {
      if (!alerta) return {};
      // By device, GPS time and event, as the alert is stored.
      const procesadores::Alerta buscada = AlertaDe(r);
      return una(ronda == Ronda::AlertaGuardada ? T::AlertaGuardada : T::AlertaTrasPerdida, Base::Alerta,
                 procesadores::ConsultaAlertaGuardada(baseAlertas, buscada));
    }
    case Ronda::Respondida: return {};
  }
  return {};
}

Ronda siguiente(Ronda ronda) {
  switch (ronda) {
    case Ronda::Existencia: return Ronda::Guardado;
    case Ronda::Guardado: return Ronda::NumeroPorReporte;
    case Ronda::NumeroPorReporte: return Ronda::NumeroPorEntradas;
    case Ronda::NumeroPorEntradas: return Ronda::Configuracion;
    case Ronda::Configuracion: return Ronda::ReporteGuardado;
    case Ronda::ReporteGuardado: return Ronda::AlertaGuardada;
    default: return Ronda::Respondida;
  }
}

// What is stored under the number after the history insert did not say it stored the row: its answer was
// lost (then the insert may have been committed all the same), or the unique key ignored it (another writer
// stored the number meanwhile).
void leerTrasInsercion(Registro& r, const plataforma::Result<plataforma::Row>& fila) {
  auto& pasos = r.pasos;
  const bool perdida = pasos.insercionFallida.has_value();
  auto guardado = helper::LeerMensajeGuardado(fila);
  if (!guardado && !perdida) return parar(r, Paso::Existencia, std::move(guardado.error()));
  if (!guardado) {
    // Looked for again, a few times: the failed connection is never lent again, but the next may fail too.
    pasos.comprobacionesTrasPerdida.push_back(std::move(guardado.error()));
    if (pasos.comprobacionesTrasPerdida.size() < kComprobacionesTrasPerdida) return;
    return parar(r, Paso::Historico, *pasos.insercionFallida);
  }
  if (!*guardado && !perdida) {
    return parar(r, Paso::Existencia, plataforma::MakeError("el número se guardó y ya no está"));
  }
  if (!*guardado) return parar(r, Paso::Historico, *pasos.insercionFallida);
  if (perdida && EsEsteMensaje(**guardado, r)) {
    // Treated as failed, a committed row would wait for a later pass to complete it: found stored, the
    // record carries on at once, and its alert, which the lost try may have written too, is looked for.
    pasos.historico = EstadoHistorico::GuardadoSinRespuesta;
    r.respuestas.ronda = r.plan.alerta ? Ronda::AlertaTrasPerdida : Ronda::Respondida;
    return;
  }
  // Another message, or this one under an insert the unique key ignored: the decision is taken again on the
  // stored row, after a look for the alert a completion of an alarm may find.
  ConocerGuardado(r, std::move(**guardado));
  r.respuestas.ronda = Ronda::AlertaGuardada;
}

}  // namespace

bool DetieneElRegistro(const plataforma::Error& e) { return EsPasajera(e); }

std::vector<Pregunta> PreguntasDe(const Registro& r, std::string_view baseAlertas) {
  if (r.fallo) return {};
  // A round the record needs nothing of is passed over.
  for (Ronda ronda = r.respuestas.ronda;; ronda = siguiente(ronda)) {
    auto preguntas = deRonda(r, ronda, baseAlertas);
    if (!preguntas.empty() || ronda == Ronda::Respondida) return preguntas;
  }
}

void Aplicar(Registro& r, const Pregunta& p, plataforma::Result<plataforma::Filas> respuesta) {
  using T = Pregunta::Tipo;
  auto& resp = r.respuestas;
  if (p.tipo == T::NumeroPorEntradas) {
    auto numero = helper::NumeroPorEntradas(*r.entradas, resp.tandaEntradas, respuesta, DetieneElRegistro);
    if (!numero) return parar(r, Paso::Evento, std::move(numero.error()));
    // The first run that gives a number settles it, whatever the number; otherwise the next run is asked.
    if (*numero) {
      resp.evento.eventNumber = std::move(**numero);
    } else if (++resp.tandaEntradas, preguntaEntradas(r)) {
      return;
    }
    return numeroResuelto(r);
  }
  const auto fila = plataforma::PrimeraFila(std::move(respuesta));
  switch (p.tipo) {
    case T::NroMensaje: {
      auto existe = helper::LeerNroMensaje(fila);
      if (!existe) return parar(r, Paso::Existencia, std::move(existe.error()));
      if (*existe) {
        resp.ronda = Ronda::Guardado;
        return;
      }
      ConocerGuardado(r, std::nullopt);
      resp.ronda = Ronda::NumeroPorReporte;
      return;
    }
    case T::MensajeGuardado: {
      auto guardado = helper::LeerMensajeGuardado(fila);
      if (!guardado) return parar(r, Paso::Existencia, std::move(guardado.error()));
      // Nothing stored: the row left meanwhile, and the message is new again.
      ConocerGuardado(r, std::move(*guardado));
      resp.ronda = Ronda::NumeroPorReporte;
      return;
    }
    case T::NumeroPorReporte: {
      auto numero = helper::NumeroPorReporte(fila, DetieneElRegistro);
      if (!numero) return parar(r, Paso::Evento, std::move(numero.error()));
      resp.evento.eventNumber = std::move(*numero);
      resp.tandaEntradas = 0;
      if (preguntaEntradas(r)) {
        resp.ronda = Ronda::NumeroPorEntradas;
        return;
      }
      return numeroResuelto(r);
    }
    case T::Configuracion: {
      const int64_t numero = *helper::NumeroConfigurable(resp.evento.eventNumber);
      auto texto = helper::DescripcionDe(fila, DetieneElRegistro);
      if (!texto) return parar(r, Paso::Evento, std::move(texto.error()));
      resp.evento.eventDescription = std::move(*texto);
      resp.alarma = procesadores::LeerAlarma(numero, fila, 1);
      if (resp.alarma.alarma == procesadores::Alarma::FalloConsulta && DetieneElRegistro(*resp.alarma.error)) {
        return parar(r, Paso::Alarma, *resp.alarma.error);
      }
      resp.ronda = Ronda::ReporteGuardado;
      return;
    }
    case T::Empresa:
      resp.empresa = procesadores::LeerEmpresa(fila);
      if (resp.empresa.fallo && DetieneElRegistro(*resp.empresa.fallo)) return parar(r, Paso::Empresa, *resp.empresa.fallo);
      resp.ronda = Ronda::ReporteGuardado;
      return;
    case T::ReporteGuardado:
      resp.reporteGuardado = procesadores::ReporteGuardadoEn(fila);
      resp.ronda = Ronda::AlertaGuardada;
      return;
    case T::AlertaGuardada: {
      resp.ronda = Ronda::Respondida;
      auto guardada = procesadores::AlertaGuardadaEn(fila);
      if (guardada) {
        resp.alertaGuardada = *guardada;
        return;
      }
      if (DetieneElRegistro(guardada.error())) return parar(r, Paso::AlertaGuardada, std::move(guardada.error()));
      // Any other failure is the alert step's: logged, and the alert taken for stored, so not written twice.
      r.pasos.busquedaAlerta = std::move(guardada.error());
      resp.alertaGuardada = true;
      return;
    }
    case T::GuardadoTrasInsercion: return leerTrasInsercion(r, fila);
    case T::AlertaTrasPerdida: {
      resp.ronda = Ronda::Respondida;
      auto guardada = procesadores::AlertaGuardadaEn(fila);
      if (!guardada) {
        r.pasos.alerta = Escritura{EstadoEscritura::Fallida, std::move(guardada.error())};
      } else if (*guardada) {
        r.pasos.alerta = Escritura{EstadoEscritura::YaEstaba, std::nullopt};
      }
      return;
    }
    case T::NumeroPorEntradas: return;
  }
}

void SinRespuesta(Registro& r, const Pregunta& p) {
  if (p.tipo == Pregunta::Tipo::GuardadoTrasInsercion && r.pasos.insercionFallida) {
    parar(r, Paso::Historico, *r.pasos.insercionFallida);
  }
}

void ConocerGuardado(Registro& r, std::optional<helper::MensajeGuardado> guardado) {
  r.respuestas.existencia = existenciaDe(guardado, r.completo);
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

void LoAnterior::Decidir(Registro& r) const {
  auto& resp = r.respuestas;
  if (resp.existencia == Existencia::Nueva) {
    if (auto it = numeros_.find({r.dstTable, r.data.RecordSeqnum}); it != numeros_.end()) ConocerGuardado(r, it->second);
  }
  if (NecesitaConsultas(r)) {
    if (PreguntarReporteGuardado(r) && reportes_.contains({r.data.Ident, numeroDe(r)})) resp.reporteGuardado = true;
    if (PreguntarAlertaGuardada(r) && alertas_.contains({r.data.Ident, ClaveAlertaDe(r)})) resp.alertaGuardada = true;
  }
  resp.ronda = Ronda::Respondida;
  r.plan = servicio::Decidir(resp);
  if (r.plan.accion == Accion::Completar && r.pasos.ultimaPosicionEnviada) r.plan.ultimaPosicion = false;
}

void LoAnterior::Anotar(const Registro& r) {
  if (r.fallo) return;
  if (r.plan.alerta && r.pasos.alerta.estado != EstadoEscritura::Fallida) alertas_.insert({r.data.Ident, ClaveAlertaDe(r)});
  if (r.plan.reporte && r.pasos.reporte.estado != EstadoEscritura::Fallida) reportes_.insert({r.data.Ident, numeroDe(r)});
  if (r.plan.accion == Accion::Escribir) numeros_.try_emplace({r.dstTable, r.data.RecordSeqnum}, GuardadoDe(r));
}

void AnotarUltimaPosicion(Registro& r, std::optional<helper::FalloUltimaPosicion> fallo) {
  r.pasos.ultimaPosicionEnviada = true;
  if (!fallo) return;
  if (fallo->enComprobacion && DetieneElRegistro(fallo->error)) return parar(r, Paso::UltimaPosicion, std::move(fallo->error));
  r.pasos.ultimaPosicion = std::move(fallo->error);
}

void AnotarInsercion(Registro& r, const plataforma::Result<uint64_t>& insercion) {
  if (insercion && *insercion > 0) {
    r.pasos.historico = EstadoHistorico::Guardado;
    return;
  }
  if (insercion) {
    r.respuestas.ronda = Ronda::GuardadoTrasInsercion;
    return;
  }
  r.pasos.insercionFallida = insercion.error();
  if (plataforma::RespuestaPerdida(insercion.error())) return TrasPerdida(r, Paso::Historico);
  parar(r, Paso::Historico, insercion.error());
}

bool HistoricoGuardado(const Registro& r) { return r.pasos.historico != EstadoHistorico::NoEscrito; }

Escritura EscrituraDe(const plataforma::Status& escrita) {
  if (escrita) return Escritura{EstadoEscritura::Escrita, std::nullopt};
  return Escritura{EstadoEscritura::Fallida, escrita.error()};
}

void TrasPerdida(Registro& r, Paso paso) {
  r.respuestas.ronda = paso == Paso::Alerta ? Ronda::AlertaTrasPerdida : Ronda::GuardadoTrasInsercion;
}

void AnotarAlertas(std::span<Registro* const> registros, const plataforma::Status& escritas) {
  const Escritura escritura = EscrituraDe(escritas);
  const bool rechazadas = !escritas && !plataforma::RechazoDelServidor(escritas.error()).empty();
  const bool perdida = !escritas && plataforma::RespuestaPerdida(escritas.error());
  for (Registro* r : registros) {
    if (escritas || rechazadas) {
      r->pasos.alerta = escritura;
    } else if (perdida) {
      TrasPerdida(*r, Paso::Alerta);
    }
  }
}

bool FaltaAlerta(const Registro& r) { return r.plan.alerta && r.pasos.alerta.estado == EstadoEscritura::NoEscrita; }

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

bool AplazaLosSiguientes(const Registro& r) { return r.fallo && seReleeEnseguida(CierreDe(r).desenlace); }

}  // namespace servicio
