// generar-mensajes: the load generator. Inserts realistic flespi messages into a queue table, as the
// process that feeds the service would, for local runs and benchmarks. It only ever inserts rows; it never
// reads, flags or deletes them, and it touches no other table.
//
// What a message looks like is fixed here, and sql/sample-data.sql is written to match it:
//   - devices: 15-digit IMEI texts, the same list for the same --devices whatever the seed
//     (--list-devices prints it, so that scripts can configure those devices);
//   - report.code: "POS" 60%, "SPEED" 10% (above 100 km/h), "IGN_ON" 5%, "IGN_OFF" 5%, "IO" 15%
//     (resolved through its din.N inputs), "HB" 5% (stored number "00": resolves to no event);
//   - each device moves on a small random walk around Santiago, its position time and record.seqnum grow
//     with every message, and its first record.seqnum is drawn from the seed, so two runs with different
//     seeds do not collide and a run repeated with the same seed re-sends the same messages.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper/historico.hpp"
#include "plataforma/db.hpp"

namespace {

using plataforma::Value;

constexpr std::string_view kUsage = R"(usage: generar-mensajes [options]
Inserts flespi messages into a queue table of the source database.

  --host H            database host (127.0.0.1)
  --port P            database port (3307)
  --user U            account (flespi)
  --password PW       password (flespi)
  --database DB       database of the queue table (flespi_origen)
  --table T           queue table (flespi_1)
  --messages N        rows to insert (1000)
  --devices D         devices that send them (10)
  --duplicates PCT    share of rows that re-send a message already sent: same text, ident and
                      record.seqnum (0)
  --invalid PCT       share of rows that cannot be decoded: broken JSON, a string in an integer
                      field, or NULL json_data, in turn (0)
  --rate R            insert R rows per second, steadily; without it every row goes in at once
  --seed S            seed of every random choice; the same seed and --start-time give the same
                      rows (default: from the clock, printed at the end)
  --start-time T      position time of each device's first message, Unix seconds (default: so that
                      the latest message is a few seconds old and none is ahead of the clock; with
                      --rate the clock is used instead)
  --batch B           rows per INSERT statement (500)
  --list-devices      print the idents of the D devices, one per line, and insert nothing
  --history-ddl       print the statement that makes each of the D devices' history tables (empty, in
                      the service's layout), one a line, for the mariadb client; insert nothing
  --quiet             no progress bar and no summary
  --help, -h          print this text
)";

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "3307";
  std::string user = "flespi";
  std::string password = "flespi";
  std::string database = "flespi_origen";
  std::string table = "flespi_1";
  int64_t messages = 1000;
  int devices = 10;
  double duplicatesPct = 0;
  double invalidPct = 0;
  double rate = 0;  // 0: all at once
  std::optional<uint64_t> seed;
  std::optional<int64_t> startTime;
  int batch = 500;
  bool listDevices = false;
  bool historyDdl = false;
  bool quiet = false;
};

[[noreturn]] void usageError(const std::string& message) {
  fmt::print(stderr, "generar-mensajes: {}\n\n{}", message, kUsage);
  std::exit(2);
}

template <class T>
T parseNumber(std::string_view flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  T value{};
  if constexpr (std::is_floating_point_v<T>) {
    value = static_cast<T>(std::strtod(text.c_str(), &end));
  } else if constexpr (std::is_unsigned_v<T>) {
    value = static_cast<T>(std::strtoull(text.c_str(), &end, 10));
  } else {
    value = static_cast<T>(std::strtoll(text.c_str(), &end, 10));
  }
  if (text.empty() || *end != '\0' || errno != 0) usageError(fmt::format("{} needs a number, not {:?}", flag, text));
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    } else if (arg == "--host") {
      o.host = value();
    } else if (arg == "--port") {
      o.port = value();
    } else if (arg == "--user") {
      o.user = value();
    } else if (arg == "--password") {
      o.password = value();
    } else if (arg == "--database") {
      o.database = value();
    } else if (arg == "--table") {
      o.table = value();
    } else if (arg == "--messages") {
      o.messages = parseNumber<int64_t>(arg, value());
    } else if (arg == "--devices") {
      o.devices = parseNumber<int>(arg, value());
    } else if (arg == "--duplicates") {
      o.duplicatesPct = parseNumber<double>(arg, value());
    } else if (arg == "--invalid") {
      o.invalidPct = parseNumber<double>(arg, value());
    } else if (arg == "--rate") {
      o.rate = parseNumber<double>(arg, value());
    } else if (arg == "--seed") {
      o.seed = parseNumber<uint64_t>(arg, value());
    } else if (arg == "--start-time") {
      o.startTime = parseNumber<int64_t>(arg, value());
    } else if (arg == "--batch") {
      o.batch = parseNumber<int>(arg, value());
    } else if (arg == "--list-devices") {
      o.listDevices = true;
    } else if (arg == "--history-ddl") {
      o.historyDdl = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      usageError(fmt::format("unknown option {:?}", arg));
    }
  }
  if (o.messages < 0) usageError("--messages must not be negative");
  if (o.devices < 1 || o.devices > 999999) usageError("--devices must be between 1 and 999999");
  if (o.duplicatesPct < 0 || o.invalidPct < 0 || o.duplicatesPct + o.invalidPct > 100) {
    usageError("--duplicates and --invalid must be percentages that add up to at most 100");
  }
  if (o.rate < 0) usageError("--rate must not be negative");
  if (o.batch < 1 || o.batch > 10000) usageError("--batch must be between 1 and 10000");
  return o;
}

// The generator's own uniform draws on top of the raw 64-bit engine, so that one seed gives the same
// rows with any standard library.
class Azar {
 public:
  explicit Azar(uint64_t seed) : engine_(seed) {}
  uint64_t Raw() { return engine_(); }
  double Unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }  // [0, 1)
  double Between(double lo, double hi) { return lo + (hi - lo) * Unit(); }
  int64_t Int(int64_t lo, int64_t hi) {  // [lo, hi]
    return lo + static_cast<int64_t>(engine_() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(double p) { return Unit() < p; }

 private:
  std::mt19937_64 engine_;
};

// 15 digits: a type allocation code, a serial number and the Luhn check digit, as a real IMEI has.
std::string Imei(int device) {
  std::string digits = fmt::format("35693803{:06}", (564380 + device) % 1000000);
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// One device's state between its messages.
struct Dispositivo {
  std::string ident;
  std::string nombre;
  std::string ip;
  int64_t deviceId = 0;
  int64_t seqnum = 0;
  int64_t reloj = 0;  // position time of the next message
  double lat = 0, lon = 0, rumbo = 0, altitud = 0, velocidad = 0, kilometraje = 0;
  bool ignicion = false;
  bool conCan = false;
  bool conSensor = false;
  bool conBeacons = false;
  int mnc = 1;
  int64_t lac = 0, celda = 0;
  int puertoPeer = 0;
  int bateria = 100;
  double temperatura = 4.0;
  std::array<bool, 4> entradas{};
};

std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jsonBool(bool b) { return b ? "true" : "false"; }

class Generador {
 public:
  Generador(const Options& o, uint64_t seed, int64_t inicio) : azar_(seed), channelId_(1100000 + seed % 100000) {
    for (int k = 0; k < o.devices; ++k) {
      Dispositivo d;
      d.ident = Imei(k);
      d.nombre = fmt::format("Móvil {:03}", k + 1);
      d.ip = fmt::format("200.{}.{}.{}", 54 + k % 3, azar_.Int(1, 254), azar_.Int(1, 254));
      d.deviceId = 4100000 + k;
      d.seqnum = azar_.Int(1000, 1'000'000'000);
      d.reloj = inicio + azar_.Int(0, 30);
      d.lat = -33.45 + azar_.Between(-0.08, 0.08);
      d.lon = -70.66 + azar_.Between(-0.10, 0.10);
      d.rumbo = static_cast<double>(azar_.Int(0, 359));
      d.altitud = azar_.Between(480, 720);
      d.kilometraje = std::round(azar_.Between(5000, 250000) * 10) / 10;
      d.ignicion = azar_.Chance(0.7);
      d.conCan = azar_.Chance(0.5);
      d.conSensor = k % 3 == 1;
      d.conBeacons = k % 4 == 2;
      d.mnc = std::array{1, 2, 3, 9}[k % 4];
      d.lac = azar_.Int(10000, 19999);
      d.celda = azar_.Int(100000, 999999);
      d.puertoPeer = static_cast<int>(azar_.Int(30000, 60000));
      d.bateria = static_cast<int>(azar_.Int(60, 100));
      d.temperatura = azar_.Between(2, 6);
      dispositivos_.push_back(std::move(d));
    }
  }

  const std::vector<Dispositivo>& Dispositivos() const { return dispositivos_; }
  Azar& Rand() { return azar_; }

  // The next message of a device drawn at random. When the messages are sent live, `ahora` (Unix
  // seconds) sets the position time instead of the device's own clock; 0 when not.
  std::string Nuevo(int64_t ahora) {
    Dispositivo& d = dispositivos_[static_cast<size_t>(azar_.Int(0, static_cast<int64_t>(dispositivos_.size()) - 1))];
    const std::string codigo = avanzar(d, ahora);
    return mensaje(d, codigo);
  }

  // A row the service cannot decode; the three kinds come in turn. nullopt is a NULL json_data.
  std::optional<std::string> Invalido(int64_t ahora) {
    const int tipo = static_cast<int>(invalidos_++ % 3);
    if (tipo == 2) return std::nullopt;
    std::string texto = Nuevo(ahora);
    if (tipo == 0) return texto.substr(0, texto.size() / 2);  // cut off in transit
    // A firmware that sends its inputs as text: "din":"5" instead of "din":5.
    const auto at = texto.find("\"din\":");
    const auto fin = texto.find(',', at);
    const std::string valor = texto.substr(at + 6, fin - at - 6);
    return texto.replace(at + 6, fin - at - 6, jsonText(valor));
  }

 private:
  // Moves the device on to its next message and returns that message's report code.
  std::string avanzar(Dispositivo& d, int64_t ahora) {
    const int64_t paso = azar_.Int(15, 45);
    d.reloj = ahora > 0 ? std::max(d.reloj + 1, ahora - azar_.Int(0, 5)) : d.reloj + paso;
    ++d.seqnum;

    const double r = azar_.Unit();
    std::string codigo;
    if (r < 0.60) {
      codigo = "POS";
    } else if (r < 0.70) {
      codigo = "SPEED";
    } else if (r < 0.75) {
      codigo = "IGN_ON";
    } else if (r < 0.80) {
      codigo = "IGN_OFF";
    } else if (r < 0.95) {
      codigo = "IO";
    } else {
      codigo = "HB";
    }
    if (codigo == "IGN_ON") d.ignicion = true;
    if (codigo == "IGN_OFF" || codigo == "HB") d.ignicion = codigo == "IGN_OFF" ? false : d.ignicion;
    if (codigo == "SPEED") d.ignicion = true;
    if (codigo == "IO") {
      const auto e = static_cast<size_t>(azar_.Int(0, 3));
      d.entradas[e] = !d.entradas[e];
    }

    if (!d.ignicion) {
      d.velocidad = 0;
    } else if (codigo == "SPEED") {
      d.velocidad = static_cast<double>(azar_.Int(101, 128));
    } else {
      d.velocidad = std::clamp(d.velocidad + static_cast<double>(azar_.Int(-25, 25)), 0.0, 95.0);
    }
    if (d.velocidad > 0) {
      d.rumbo = std::fmod(d.rumbo + static_cast<double>(azar_.Int(-40, 40)) + 360.0, 360.0);
      const double km = d.velocidad * static_cast<double>(paso) / 3600.0;
      const double rad = d.rumbo * std::numbers::pi / 180.0;
      d.lat += km * std::cos(rad) / 111.0;
      d.lon += km * std::sin(rad) / (111.0 * std::cos(d.lat * std::numbers::pi / 180.0));
      // Keep the fleet around the city: a device that wandered off turns back towards the centre.
      if (std::abs(d.lat + 33.45) > 0.25 || std::abs(d.lon + 70.66) > 0.30) d.rumbo = std::fmod(d.rumbo + 180.0, 360.0);
      d.kilometraje = std::round((d.kilometraje + km) * 10) / 10;
      d.altitud = std::clamp(d.altitud + azar_.Between(-8, 8), 450.0, 800.0);
    }
    if (azar_.Chance(0.05)) d.celda = azar_.Int(100000, 999999);
    if (azar_.Chance(0.02)) d.puertoPeer = static_cast<int>(azar_.Int(30000, 60000));
    d.bateria = static_cast<int>(std::clamp<int64_t>(d.bateria + azar_.Int(-1, 1), 20, 100));
    d.temperatura = std::clamp(d.temperatura + azar_.Between(-0.3, 0.3), -20.0, 12.0);
    return codigo;
  }

  std::string mensaje(const Dispositivo& d, const std::string& codigo) {
    const int64_t posicion = d.reloj;
    const int64_t timestamp = posicion + azar_.Int(0, 1);
    const double servidor = static_cast<double>(timestamp) + azar_.Between(0.2, 3.0);
    int din = 0;
    for (size_t i = 0; i < d.entradas.size(); ++i) din |= d.entradas[i] ? 1 << i : 0;
    const bool buffered = azar_.Chance(0.03);
    const double voltaje = d.ignicion ? azar_.Between(13.6, 14.4) : azar_.Between(12.2, 12.8);

    std::vector<std::pair<std::string_view, std::string>> m;
    m.reserve(64);
    m.emplace_back("backup.battery.level", fmt::format("{}", d.bateria));
    m.emplace_back("battery.voltage", fmt::format("{:.3f}", azar_.Between(4.0, 4.2)));
    m.emplace_back("channel.id", fmt::format("{}", channelId_));
    m.emplace_back("device.id", fmt::format("{}", d.deviceId));
    m.emplace_back("device.name", jsonText(d.nombre));
    m.emplace_back("device.self.name", jsonText(d.conCan ? "FMC130" : "FMB920"));
    m.emplace_back("device.type.id", d.conCan ? "745" : "742");
    m.emplace_back("din", fmt::format("{}", din));
    for (size_t i = 0; i < d.entradas.size(); ++i) {
      static constexpr std::array<std::string_view, 4> kDin{"din.1", "din.2", "din.3", "din.4"};
      m.emplace_back(kDin[i], jsonBool(d.entradas[i]));
    }
    m.emplace_back("dout", "0");
    m.emplace_back("dout.1", "false");
    m.emplace_back("engine.ignition.status", jsonBool(d.ignicion));
    m.emplace_back("event.enum", codigo == "SPEED" ? "255" : codigo.starts_with("IGN") ? "239" : codigo == "IO" ? "1" : "0");
    m.emplace_back("external.powersource.voltage", fmt::format("{:.3f}", voltaje));
    m.emplace_back("gnss.state.enum", "1");
    m.emplace_back("gsm.cellid", fmt::format("{}", d.celda));
    m.emplace_back("gsm.lac", fmt::format("{}", d.lac));
    m.emplace_back("gsm.mcc", "730");
    m.emplace_back("gsm.mnc", fmt::format("{}", d.mnc));
    m.emplace_back("gsm.signal.level", fmt::format("{}", azar_.Int(40, 100)));
    m.emplace_back("ident", jsonText(d.ident));
    m.emplace_back("io.200", "0");
    m.emplace_back("io.69", "1");
    m.emplace_back("message.buffered.status", jsonBool(buffered));
    m.emplace_back("movement.status", jsonBool(d.velocidad > 0));
    m.emplace_back("peer", jsonText(fmt::format("{}:{}", d.ip, d.puertoPeer)));
    m.emplace_back("position.altitude", fmt::format("{:.0f}", d.altitud));
    m.emplace_back("position.direction", fmt::format("{:.0f}", d.rumbo));
    m.emplace_back("position.hdop", fmt::format("{:.1f}", azar_.Between(0.5, 2.5)));
    m.emplace_back("position.latitude", fmt::format("{:.6f}", d.lat));
    m.emplace_back("position.longitude", fmt::format("{:.6f}", d.lon));
    m.emplace_back("position.pdop", fmt::format("{:.1f}", azar_.Between(0.8, 3.0)));
    m.emplace_back("position.satellites", fmt::format("{}", azar_.Int(7, 18)));
    m.emplace_back("position.speed", fmt::format("{:.0f}", d.velocidad));
    m.emplace_back("position.timestamp", fmt::format("{}", posicion));
    m.emplace_back("position.valid", "true");
    m.emplace_back("protocol.id", "14");
    m.emplace_back("protocol.version", jsonText("8E"));
    m.emplace_back("record.seqnum", fmt::format("{}", d.seqnum));
    m.emplace_back("report.code", jsonText(codigo));
    m.emplace_back("report.reason", fmt::format("{}", codigo == "POS" ? 0 : codigo == "SPEED" ? 17 : 1));
    m.emplace_back("server.timestamp", fmt::format("{:.6f}", servidor));
    m.emplace_back("timestamp", fmt::format("{}", timestamp));
    m.emplace_back("timestamp.key", fmt::format("{:.6f}", servidor));
    m.emplace_back("vehicle.mileage", fmt::format("{:.1f}", d.kilometraje));
    m.emplace_back("vehicle.state", jsonText(d.velocidad > 0 ? "moving" : d.ignicion ? "idle" : "parked"));
    if (d.conCan) {
      m.emplace_back("can.engine.rpm", fmt::format("{}", d.ignicion ? azar_.Int(700, 2600) : 0));
      m.emplace_back("can.fuel.level", fmt::format("{:.1f}", azar_.Between(10, 100)));
      m.emplace_back("can.vehicle.speed", fmt::format("{:.0f}", d.velocidad));
      // A nested object, as CAN tyre-pressure readers send it.
      m.emplace_back("tpms.pressure", fmt::format(R"({{"fl":{:.1f},"fr":{:.1f},"rl":{:.1f},"rr":{:.1f}}})",
                                                   azar_.Between(7.5, 8.5), azar_.Between(7.5, 8.5),
                                                   azar_.Between(7.5, 8.5), azar_.Between(7.5, 8.5)));
    }
    if (d.conSensor) {
      m.emplace_back("onewire_sensor_temperature_1", jsonText(fmt::format("{:.1f}", d.temperatura)));
      m.emplace_back("sensor.temperature", fmt::format("{:.1f}", d.temperatura));
    }
    if (d.conBeacons) {
      // An array of objects, as BLE beacon scanners send it.
      m.emplace_back("ble.beacons",
                     fmt::format(R"([{{"id":"0C:F3:EE:00:{:02X}:11","rssi":{}}},{{"id":"0C:F3:EE:00:{:02X}:22","rssi":{}}}])",
                                 azar_.Int(0, 255), azar_.Int(-95, -50), azar_.Int(0, 255), azar_.Int(-95, -50)));
    }
    // flespi delivers a message's members sorted by name.
    std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (const auto& [clave, valor] : m) {
      if (out.size() > 1) out += ',';
      out += jsonText(clave);
      out += ':';
      out += valor;
    }
    return out + "}";
  }

  Azar azar_;
  int64_t channelId_;
  std::vector<Dispositivo> dispositivos_;
  uint64_t invalidos_ = 0;
};

enum class Tipo : uint8_t { Nuevo, Duplicado, Invalido };

// Exact counts of each kind in a seeded order; a duplicate never comes before the first new message.
std::vector<Tipo> planificar(const Options& o, Azar& azar) {
  const auto n = o.messages;
  auto duplicados = static_cast<int64_t>(std::llround(static_cast<double>(n) * o.duplicatesPct / 100.0));
  auto invalidos = static_cast<int64_t>(std::llround(static_cast<double>(n) * o.invalidPct / 100.0));
  if (duplicados + invalidos > n) invalidos = n - duplicados;
  if (duplicados == n && n > 0) --duplicados;  // something must have been sent before it can be re-sent
  std::vector<Tipo> plan(static_cast<size_t>(n), Tipo::Nuevo);
  std::fill_n(plan.begin(), duplicados, Tipo::Duplicado);
  std::fill_n(plan.begin() + duplicados, invalidos, Tipo::Invalido);
  for (size_t i = plan.size(); i > 1; --i) std::swap(plan[i - 1], plan[azar.Raw() % i]);
  auto primerNuevo = std::find(plan.begin(), plan.end(), Tipo::Nuevo);
  auto primerDup = std::find(plan.begin(), plan.end(), Tipo::Duplicado);
  if (primerNuevo != plan.end() && primerDup < primerNuevo) std::iter_swap(primerDup, primerNuevo);
  return plan;
}

// How far the devices' clocks run from the start over the whole plan: the latest position time of any
// row, the start being 0. The rows depend on the start only through that offset, so drawing them once
// without inserting anything tells it; the same seed then draws the same rows for real.
int64_t recorridoDelPlan(const Options& o, uint64_t seed) {
  Generador gen(o, seed, 0);
  bool hayEnviados = false;
  for (Tipo tipo : planificar(o, gen.Rand())) {
    if (tipo == Tipo::Duplicado && !hayEnviados) tipo = Tipo::Nuevo;  // as the insert loop does
    if (tipo == Tipo::Nuevo) {
      gen.Nuevo(0);
      hayEnviados = true;
    } else if (tipo == Tipo::Duplicado) {
      gen.Rand().Raw();
    } else {
      gen.Invalido(0);
    }
  }
  int64_t ultimo = 0;
  for (const Dispositivo& d : gen.Dispositivos()) ultimo = std::max(ultimo, d.reloj);
  return ultimo;
}

class Progreso {
 public:
  Progreso(int64_t total, bool activo) : total_(total), activo_(activo), inicio_(std::chrono::steady_clock::now()) {}
  bool activo() const { return activo_; }
  void Mostrar(int64_t hechos) {
    if (!activo_) return;
    const auto ahora = std::chrono::steady_clock::now();
    if (hechos < total_ && ahora - ultimo_ < std::chrono::milliseconds(100)) return;
    ultimo_ = ahora;
    const double seg = std::chrono::duration<double>(ahora - inicio_).count();
    const int ancho = 40;
    const int lleno = total_ > 0 ? static_cast<int>(ancho * hechos / total_) : ancho;
    fmt::print(stderr, "\r[{:#<{}}{:.<{}}] {:3}% {}/{} {:.0f} rows/s", "", lleno, "", ancho - lleno,
               total_ > 0 ? 100 * hechos / total_ : 100, hechos, total_, seg > 0 ? hechos / seg : 0.0);
    if (hechos >= total_) fmt::print(stderr, "\n");
  }

 private:
  int64_t total_;
  bool activo_;
  std::chrono::steady_clock::time_point inicio_;
  std::chrono::steady_clock::time_point ultimo_{};
};

std::string insertSQL(const std::string& table, int filas) {
  std::string sql = fmt::format("INSERT INTO {} (json_data, proceso_parseado) VALUES ", plataforma::QuoteIdentifier(table));
  for (int i = 0; i < filas; ++i) sql += i == 0 ? "(?, 0)" : ",(?, 0)";
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (o.listDevices) {
    for (int k = 0; k < o.devices; ++k) fmt::print("{}\n", Imei(k));
    return 0;
  }
  if (o.historyDdl) {
    for (int k = 0; k < o.devices; ++k) fmt::print("{}\n", helper::SentenciaCrearTabla("LOG_" + Imei(k)));
    return 0;
  }

  const uint64_t seed = o.seed.value_or(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  const auto reloj = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const bool enVivo = o.rate > 0;
  // Sent at once, the busiest device's last fix is now, less the seconds its server time may run ahead
  // of it: a fix ahead of the clock would not move the device's last position, and a message queued by
  // hand a moment later would look older than the samples. Sent live, each fix takes the clock's time.
  constexpr int64_t kAdelantoServidor = 5;
  const int64_t inicio = o.startTime.value_or(enVivo ? reloj() - 30 * (o.messages / o.devices + 1)
                                                     : reloj() - recorridoDelPlan(o, seed) - kAdelantoServidor);

  auto pool = plataforma::Pool::Open({o.host, o.port, o.user, o.password, o.database});
  if (!pool) {
    fmt::print(stderr, "generar-mensajes: {}\n", pool.error());
    return 1;
  }
  plataforma::DB db = *pool;
  if (auto ping = db->Ping(); !ping) {
    fmt::print(stderr, "generar-mensajes: cannot reach {}:{}/{}: {}\n", o.host, o.port, o.database, ping.error());
    return 1;
  }

  Generador gen(o, seed, inicio);
  const std::vector<Tipo> plan = planificar(o, gen.Rand());
  // The latest new messages, for re-sending: a device re-sends what it sent recently.
  constexpr size_t kRecientes = 4096;
  std::vector<std::string> enviados;
  int64_t cuenta[3] = {0, 0, 0};
  Progreso progreso(o.messages, !o.quiet && isatty(STDERR_FILENO) && o.messages >= 5000);
  const std::string sqlLleno = insertSQL(o.table, o.batch);
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<Value> lote;
  lote.reserve(static_cast<size_t>(o.batch));
  auto enviar = [&]() -> bool {
    if (lote.empty()) return true;
    const int filas = static_cast<int>(lote.size());
    auto r = db->Exec(filas == o.batch ? std::string_view(sqlLleno) : std::string_view(insertSQL(o.table, filas)), lote);
    lote.clear();
    if (!r) {
      if (progreso.activo()) fmt::print(stderr, "\n");
      fmt::print(stderr, "generar-mensajes: insert into {}.{} failed: {}\n", o.database, o.table, r.error());
      return false;
    }
    return true;
  };

  int64_t hechos = 0;
  while (hechos < o.messages) {
    // Everything at once, or as many rows as are due by now at the steady rate.
    int64_t hasta = o.messages;
    if (enVivo) {
      const double seg = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      hasta = std::min<int64_t>(o.messages, static_cast<int64_t>(seg * o.rate) + 1);
      if (hasta <= hechos) {
        const auto siguiente = t0 + std::chrono::duration<double>(static_cast<double>(hechos) / o.rate);
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(siguiente));
        continue;
      }
    }
    const int64_t ahora = enVivo ? reloj() : 0;
    for (; hechos < hasta; ++hechos) {
      Tipo tipo = plan[static_cast<size_t>(hechos)];
      if (tipo == Tipo::Duplicado && enviados.empty()) tipo = Tipo::Nuevo;  // nothing sent yet to re-send
      ++cuenta[static_cast<int>(tipo)];
      if (tipo == Tipo::Nuevo) {
        std::string texto = gen.Nuevo(ahora);
        if (enviados.size() < kRecientes) {
          enviados.push_back(texto);
        } else {
          enviados[static_cast<size_t>(cuenta[0]) % kRecientes] = texto;
        }
        lote.push_back(Value::Text(std::move(texto)));
      } else if (tipo == Tipo::Duplicado) {
        lote.push_back(Value::Text(enviados[gen.Rand().Raw() % enviados.size()]));
      } else if (auto texto = gen.Invalido(ahora)) {
        lote.push_back(Value::Text(std::move(*texto)));
      } else {
        lote.push_back(Value::Null());
      }
      if (static_cast<int>(lote.size()) == o.batch) {
        if (!enviar()) return 1;
        progreso.Mostrar(hechos + 1);
      }
    }
    if (!enviar()) return 1;
    progreso.Mostrar(hechos);
  }

  if (!o.quiet) {
    const double seg = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print(stderr,
               "generar-mensajes: {} rows into {}.{} ({} new, {} duplicates, {} invalid) from {} devices in {:.2f} s; "
               "--seed {} --start-time {}\n",
               o.messages, o.database, o.table, cuenta[0], cuenta[1], cuenta[2], o.devices, seg, seed, inicio);
  }
  return 0;
}
