/*
 * Turns a failed step into what the rest of the service acts on: a cause, an outcome for the row,
 * a backoff signature and a database name. DesenlaceDe and FirmaDe both go through CausaDe, so
 * they agree on the cause.
 */
#include "servicio/fallo.hpp"

namespace servicio {

bool EnTablaDelDispositivo(Paso paso) {
  return paso == Paso::Tabla || paso == Paso::Existencia || paso == Paso::Historico;
}

// The same error number can be classed differently by step, because the scope passed along depends
// on it.
plataforma::CausaFallo CausaDe(const Fallo& fallo) {
  return plataforma::ClasificarError(fallo.error, EnTablaDelDispositivo(fallo.paso)
                                                      ? plataforma::Ambito::TablaDelDispositivo
                                                      : plataforma::Ambito::General);
}

Desenlace DesenlaceDe(const Fallo& fallo) {
  switch (CausaDe(fallo)) {
    case plataforma::CausaFallo::Fila: return Desenlace::FalloDeLaFila;
    case plataforma::CausaFallo::Desconocida: return Desenlace::FalloDesconocido;
    case plataforma::CausaFallo::Ajena: return Desenlace::FalloAjeno;
    case plataforma::CausaFallo::Conflicto:
    // Both causes leave the switch for the transient outcome below, as would a cause without a
    // case.
    case plataforma::CausaFallo::Pasajera: break;
  }
  return Desenlace::FalloPasajero;
}

Firma FirmaDe(const Fallo& fallo) {
  return Firma{static_cast<int>(fallo.paso), fallo.error.code, static_cast<int>(CausaDe(fallo))};
}

std::string_view BaseDe(Paso paso) {
  switch (paso) {
    case Paso::Lectura:
    case Paso::Decodificacion:
    case Paso::Evento: return "src";
    case Paso::Empresa:
    case Paso::Alarma:
    case Paso::AlertaGuardada:
    case Paso::Alerta: return "alerta";
    case Paso::Tabla:
    case Paso::Existencia:
    case Paso::UltimaPosicion:
    case Paso::Historico:
    case Paso::Reporte: break;
  }
  return "dst";
}

}  // namespace servicio
