// Making the nro_mensaje key of old history tables unique. Every statement either reads the catalogue,
// reads a table, or builds the key with ALGORITHM=INPLACE, LOCK=NONE, so the service may keep writing
// meanwhile. A number stored twice while the key is built makes the build fail and leaves the table as it
// was.
#include "helper/migracion_historico.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "plataforma/log.hpp"
#include "plataforma/numeros_de_error.hpp"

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

// A unique key on the whole column and nothing else, whatever its name: only such a key makes a second
// insert of a message number a no-op. Every condition names the table itself: the server then reads only
// that table's definition, where a correlated subquery would read every table's of the database for each
// table asked about.
constexpr std::string_view kTieneClaveUnica =
    "SELECT COUNT(*) FROM (SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY INDEX_NAME HAVING COUNT(*) = 1 "
    "AND MAX(COLUMN_NAME) = 'Reporte_NroMensaje' AND MAX(SUB_PART) IS NULL) AS unicas";

// The plain key that earlier versions created (or migrated) under the name nro_mensaje, on the column.
constexpr std::string_view kTieneClaveSimple =
    "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
    "AND INDEX_NAME = 'nro_mensaje' AND COLUMN_NAME = 'Reporte_NroMensaje' AND SEQ_IN_INDEX = 1";

// Canonical text is what the server stores for a bound 64-bit integer: an optional minus sign and digits
// without leading zeros. The duplicate check binds that text, so no other text can match it. NULL is never
// matched by any check and is not counted.
constexpr std::string_view kNoCanonica = "Reporte_NroMensaje NOT REGEXP '^(0|-?[1-9][0-9]*)$'";

constexpr std::string_view kContarFilas = "SELECT COUNT(*), IFNULL(SUM({}), 0) FROM {}";

constexpr std::string_view kEjemplos =
    "SELECT IdReporte, Reporte_NroMensaje FROM {} WHERE {} ORDER BY IdReporte LIMIT 5";

// Numbers stored more than once, compared as the unique key would compare them (the column's collation);
// NULL is never a repeat.
constexpr std::string_view kRepetidos =
    "SELECT COUNT(*), IFNULL(SUM(veces - 1), 0) FROM (SELECT COUNT(*) AS veces FROM {} "
    "WHERE Reporte_NroMensaje IS NOT NULL GROUP BY Reporte_NroMensaje HAVING COUNT(*) > 1) AS r";

// A few repeated numbers with the ids of their rows, which the operator needs to remove the extra ones;
// at most kIdsPorNumero ids each.
constexpr size_t kIdsPorNumero = 10;
constexpr std::string_view kEjemplosRepetidos =
    "SELECT MIN(Reporte_NroMensaje), COUNT(*), GROUP_CONCAT(IdReporte ORDER BY IdReporte SEPARATOR ', ' LIMIT {}) "
    "FROM {} WHERE Reporte_NroMensaje IS NOT NULL GROUP BY Reporte_NroMensaje HAVING COUNT(*) > 1 ORDER BY 1 LIMIT 5";
// The same without the ids, for a table without IdReporte.
constexpr std::string_view kEjemplosRepetidosSinIds =
    "SELECT MIN(Reporte_NroMensaje), COUNT(*) FROM {} WHERE Reporte_NroMensaje IS NOT NULL "
    "GROUP BY Reporte_NroMensaje HAVING COUNT(*) > 1 ORDER BY 1 LIMIT 5";

constexpr std::string_view kAgregarClave =
    "ALTER TABLE {} ADD UNIQUE KEY nro_mensaje (Reporte_NroMensaje), ALGORITHM=INPLACE, LOCK=NONE";

// Dropping and adding in one statement: the table is never without a key on the column.
constexpr std::string_view kHacerUnica =
    "ALTER TABLE {} DROP KEY nro_mensaje, ADD UNIQUE KEY nro_mensaje (Reporte_NroMensaje), "
    "ALGORITHM=INPLACE, LOCK=NONE";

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
  auto unica = contarAlgo(db, kTieneClaveUnica, tabla);
  if (!unica) return fallo(std::move(m), std::move(unica.error()));
  if (*unica) {
    m.resultado = MigracionTabla::Resultado::YaTeniaClave;
    return m;
  }
  auto simple = contarAlgo(db, kTieneClaveSimple, tabla);
  if (!simple) return fallo(std::move(m), std::move(simple.error()));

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

  auto repetidos = db->QueryRow(fmt::format(kRepetidos, nombre));
  if (!repetidos) return fallo(std::move(m), std::move(repetidos.error()));
  auto numeros = repetidos->Int(0);
  auto sobrantes = repetidos->Int(1);
  if (!numeros) return fallo(std::move(m), std::move(numeros.error()));
  if (!sobrantes) return fallo(std::move(m), std::move(sobrantes.error()));
  m.numerosRepetidos = static_cast<uint64_t>(*numeros);
  m.filasRepetidas = static_cast<uint64_t>(*sobrantes);
  if (m.numerosRepetidos > 0) {
    if (auto ejemplos = db->Query(fmt::format(kEjemplosRepetidos, kIdsPorNumero, nombre))) {
      for (const auto& row : *ejemplos) {
        const auto veces = row.Int(1);
        const bool todos = veces && static_cast<uint64_t>(*veces) <= kIdsPorNumero;
        m.ejemplosRepetidos.push_back(fmt::format("'{}' x{} (IdReporte {}{})", plataforma::Ajeno(row.Text(0).value_or("NULL")),
                                                  row.Text(1).value_or("?"), row.Text(2).value_or("?"),
                                                  todos ? "" : ", ..."));
      }
    } else if (auto sinIds = db->Query(fmt::format(kEjemplosRepetidosSinIds, nombre))) {
      for (const auto& row : *sinIds) {
        m.ejemplosRepetidos.push_back(
            fmt::format("'{}' x{}", plataforma::Ajeno(row.Text(0).value_or("NULL")), row.Text(1).value_or("?")));
      }
    }
    m.resultado = MigracionTabla::Resultado::Repetidos;
    return m;
  }
  if (soloRevisar) {
    m.resultado = MigracionTabla::Resultado::SoloRevisada;
    return m;
  }

  const auto inicio = std::chrono::steady_clock::now();
  auto alterada = db->Exec(fmt::format(fmt::runtime(*simple ? kHacerUnica : kAgregarClave), nombre));
  m.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  if (!alterada) {
    // Another run may have made the key unique since the check; a key of that name on another column is a
    // real failure, since the duplicate check would still read the whole table.
    if (plataforma::ClaveCambiadaPorOtro(alterada.error())) {
      if (auto ahora = contarAlgo(db, kTieneClaveUnica, tabla); ahora && *ahora) {
        m.resultado = MigracionTabla::Resultado::YaTeniaClave;
        return m;
      }
    }
    return fallo(std::move(m), std::move(alterada.error()));
  }
  m.resultado = *simple ? MigracionTabla::Resultado::ClaveHechaUnica : MigracionTabla::Resultado::ClaveAgregada;
  return m;
}

}  // namespace helper
