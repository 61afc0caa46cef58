// Adding the nro_mensaje key to old history tables. Every statement either reads the catalogue, reads a
// table, or adds the key with ALGORITHM=INPLACE, LOCK=NONE, so the service may keep writing meanwhile.
#include "helper/migracion_historico.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "plataforma/log.hpp"

namespace helper {

namespace {

using plataforma::Value;

// "!" escapes the underscore, which LIKE would otherwise take for any character.
constexpr std::string_view kListarTablas =
    "SELECT TABLE_NAME, IFNULL(TABLE_ROWS, 0) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME LIKE 'LOG!_%' ESCAPE '!' ORDER BY TABLE_NAME";

constexpr std::string_view kTieneColumna =
    "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
    "AND COLUMN_NAME = 'Reporte_NroMensaje'";

// Any key that starts with the column serves the duplicate check, whatever its name.
constexpr std::string_view kTieneClave =
    "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
    "AND COLUMN_NAME = 'Reporte_NroMensaje' AND SEQ_IN_INDEX = 1";

// Canonical text is what the server stores for a bound 64-bit integer: an optional minus sign and digits
// without leading zeros. The duplicate check binds that text, so no other text can match it. NULL is never
// matched by any check and is not counted.
constexpr std::string_view kNoCanonica = "Reporte_NroMensaje NOT REGEXP '^(0|-?[1-9][0-9]*)$'";

constexpr std::string_view kContarFilas = "SELECT COUNT(*), IFNULL(SUM({}), 0) FROM {}";

constexpr std::string_view kEjemplos =
    "SELECT IdReporte, Reporte_NroMensaje FROM {} WHERE {} ORDER BY IdReporte LIMIT 5";

constexpr std::string_view kAgregarClave =
    "ALTER TABLE {} ADD KEY nro_mensaje (Reporte_NroMensaje), ALGORITHM=INPLACE, LOCK=NONE";

constexpr unsigned kErNombreDeClaveRepetido = 1061;  // ER_DUP_KEYNAME

plataforma::Result<bool> contarAlgo(const plataforma::DB& db, std::string_view sql, const std::string& tabla) {
  auto row = db->QueryRow(sql, {Value::Text(tabla)});
  if (!row) return plataforma::Fail(std::move(row.error()));
  auto n = row->Int(0);
  if (!n) return plataforma::Fail(std::move(n.error()));
  return *n > 0;
}

MigracionTabla fallo(MigracionTabla m, plataforma::Error e) {
  m.resultado = MigracionTabla::Resultado::Fallo;
  m.error = std::move(e);
  return m;
}

}  // namespace

plataforma::Result<std::vector<TablaHistorico>> ListarTablasHistorico(const plataforma::DB& db) {
  auto rows = db->Query(kListarTablas);
  if (!rows) return plataforma::Fail(std::move(rows.error()));
  std::vector<TablaHistorico> tablas;
  for (const auto& row : *rows) {
    auto nombre = row.Text(0);
    auto filas = row.Int(1);
    if (!nombre) return plataforma::Fail(std::move(nombre.error()));
    tablas.push_back({*nombre, filas ? static_cast<uint64_t>(*filas) : 0});
  }
  return tablas;
}

MigracionTabla MigrarTablaHistorico(const plataforma::DB& db, const std::string& tabla, bool soloRevisar) {
  MigracionTabla m;
  auto columna = contarAlgo(db, kTieneColumna, tabla);
  if (!columna) return fallo(std::move(m), std::move(columna.error()));
  if (!*columna) {
    m.resultado = MigracionTabla::Resultado::SinColumna;
    return m;
  }
  auto clave = contarAlgo(db, kTieneClave, tabla);
  if (!clave) return fallo(std::move(m), std::move(clave.error()));
  if (*clave) {
    m.resultado = MigracionTabla::Resultado::YaTeniaClave;
    return m;
  }

  const std::string nombre = plataforma::QuoteIdentifier(tabla);
  auto cuenta = db->QueryRow(fmt::format(kContarFilas, kNoCanonica, nombre));
  if (!cuenta) return fallo(std::move(m), std::move(cuenta.error()));
  auto filas = cuenta->Int(0);
  auto noCanonicas = cuenta->Int(1);
  if (!filas) return fallo(std::move(m), std::move(filas.error()));
  if (!noCanonicas) return fallo(std::move(m), std::move(noCanonicas.error()));
  m.filas = static_cast<uint64_t>(*filas);
  m.noCanonicas = static_cast<uint64_t>(*noCanonicas);
  if (m.noCanonicas > 0) {
    // Only for the report: a table without IdReporte still gets its key.
    if (auto ejemplos = db->Query(fmt::format(kEjemplos, nombre, kNoCanonica))) {
      for (const auto& row : *ejemplos) {
        m.ejemplos.push_back(fmt::format("IdReporte {}: '{}'", row.Text(0).value_or("NULL"),
                                         plataforma::Ajeno(row.Text(1).value_or("NULL"))));
      }
    }
  }
  if (soloRevisar) {
    m.resultado = MigracionTabla::Resultado::SoloRevisada;
    return m;
  }

  const auto inicio = std::chrono::steady_clock::now();
  auto alterada = db->Exec(fmt::format(kAgregarClave, nombre));
  m.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  if (!alterada) {
    // Another run may have added the key since the check; a key of that name on another column is a
    // real failure, since the duplicate check would still read the whole table.
    if (alterada.error().code == kErNombreDeClaveRepetido) {
      if (auto ahora = contarAlgo(db, kTieneClave, tabla); ahora && *ahora) {
        m.resultado = MigracionTabla::Resultado::YaTeniaClave;
        return m;
      }
    }
    return fallo(std::move(m), std::move(alterada.error()));
  }
  m.resultado = MigracionTabla::Resultado::ClaveAgregada;
  return m;
}

}  // namespace helper
