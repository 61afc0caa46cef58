// The message record's JSON form: which key fills which field, the strict per-field acceptance rules, and
// the fixed re-encoding. A syntax failure leaves the record untouched, because every value is staged and
// only stored once the whole text has been read; a type failure is reported but does not stop the reading.
#include "modelos/flespi_data.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "modelos/json_reader.hpp"
#include "modelos/json_writer.hpp"

namespace modelos {
namespace {

enum class FieldType : uint8_t { Integer, Float, Text, Boolean, Any };

struct Field {
  std::string_view key;
  FieldType type;
  int64_t FlespiData::*integer = nullptr;
  double FlespiData::*real = nullptr;
  std::string FlespiData::*text = nullptr;
  bool FlespiData::*boolean = nullptr;
  JsonValue FlespiData::*any = nullptr;
};

constexpr Field Integer(std::string_view key, int64_t FlespiData::*m) { return {key, FieldType::Integer, m}; }
constexpr Field Float(std::string_view key, double FlespiData::*m) {
  return {key, FieldType::Float, nullptr, m};
}
constexpr Field Text(std::string_view key, std::string FlespiData::*m) {
  return {key, FieldType::Text, nullptr, nullptr, m};
}
constexpr Field Boolean(std::string_view key, bool FlespiData::*m) {
  return {key, FieldType::Boolean, nullptr, nullptr, nullptr, m};
}
constexpr Field Any(std::string_view key, JsonValue FlespiData::*m) {
  return {key, FieldType::Any, nullptr, nullptr, nullptr, nullptr, m};
}

// The fields in record order, which is also the member order of the encoded text.
constexpr std::array kFields = {
    Integer("din", &FlespiData::Din),
    Integer("dout", &FlespiData::Dout),
    Text("peer", &FlespiData::Peer),
    Text("ident", &FlespiData::Ident),
    Integer("gsm.lac", &FlespiData::GsmLac),
    Integer("gsm.mcc", &FlespiData::GsmMcc),
    Integer("gsm.mnc", &FlespiData::GsmMnc),
    Integer("timestamp", &FlespiData::Timestamp),
    Integer("channel.id", &FlespiData::ChannelID),
    Integer("gsm.cellid", &FlespiData::GsmCellID),
    Integer("protocol.id", &FlespiData::ProtocolID),
    Text("report.code", &FlespiData::ReportCode),
    Float("position.hdop", &FlespiData::PositionHdop),
    Integer("record.seqnum", &FlespiData::RecordSeqnum),
    Integer("report.reason", &FlespiData::ReportReason),
    Float("timestamp.key", &FlespiData::TimestampKey),
    Text("vehicle.state", &FlespiData::VehicleState),
    Float("position.speed", &FlespiData::PositionSpeed),
    Boolean("movement.status", &FlespiData::MovementStatus),
    Float("vehicle.mileage", &FlespiData::VehicleMileage),
    Text("device.self.name", &FlespiData::DeviceSelfName),
    Text("protocol.version", &FlespiData::ProtocolVersion),
    Float("server.timestamp", &FlespiData::ServerTimestamp),
    Float("position.altitude", &FlespiData::PositionAltitude),
    Float("position.latitude", &FlespiData::PositionLatitude),
    Float("position.direction", &FlespiData::PositionDirection),
    Float("position.longitude", &FlespiData::PositionLongitude),
    Integer("position.timestamp", &FlespiData::PositionTimestamp),
    Integer("backup.battery.level", &FlespiData::BackupBatteryLevel),
    Any("engine.ignition.status", &FlespiData::EngineIgnitionStatus),
    Boolean("message.buffered.status", &FlespiData::MessageBufferedStatus),
    Float("external.powersource.voltage", &FlespiData::ExternalPowerSourceVoltage),
    Text("onewire_sensor_temperature_1", &FlespiData::OnewireSensorTemperature1),
};
constexpr int kFieldCount = static_cast<int>(kFields.size());
static_assert(kFieldCount == 33 && kFieldCount <= 64, "one bit per field in a staging mask");

constexpr int kLongestKey = [] {
  size_t longest = 0;
  for (const Field& f : kFields) longest = std::max(longest, f.key.size());
  return static_cast<int>(longest);
}();

// Field numbers grouped by key length, so that a folded name is compared with at most a handful of keys.
struct LengthIndex {
  std::array<uint8_t, kLongestKey + 2> first{};  // fields of length n: byLength[first[n] .. first[n + 1])
  std::array<uint8_t, kFieldCount> byLength{};
};

constexpr LengthIndex kByLength = [] {
  LengthIndex index;
  int next = 0;
  for (int len = 0; len <= kLongestKey; ++len) {
    index.first[len] = static_cast<uint8_t>(next);
    for (int i = 0; i < kFieldCount; ++i) {
      if (static_cast<int>(kFields[i].key.size()) == len) index.byLength[next++] = static_cast<uint8_t>(i);
    }
  }
  index.first[kLongestKey + 1] = static_cast<uint8_t>(next);
  return index;
}();

// Each key as a folded name holds it: zero-padded words in memory order, compared whole.
static_assert(kLongestKey <= json::kFoldedNameCap && json::kFoldedNameCap == 32, "four words per name");
using KeyWords = std::array<uint64_t, json::kFoldedNameCap / 8>;

constexpr std::array<KeyWords, kFieldCount> kKeyWords = [] {
  std::array<KeyWords, kFieldCount> all{};
  for (int i = 0; i < kFieldCount; ++i) {
    std::array<char, json::kFoldedNameCap> bytes{};
    for (size_t k = 0; k < kFields[i].key.size(); ++k) bytes[k] = kFields[i].key[k];
    all[i] = std::bit_cast<KeyWords>(bytes);
  }
  return all;
}();

// The field whose key is exactly the folded name, or -1.
int FindField(const json::FoldedName& name) {
  if (name.len < 0 || name.len > kLongestKey) return -1;
  for (int k = kByLength.first[name.len]; k < kByLength.first[name.len + 1]; ++k) {
    const int i = kByLength.byLength[k];
    const KeyWords& key = kKeyWords[i];
    if (((key[0] ^ name.words[0]) | (key[1] ^ name.words[1]) | (key[2] ^ name.words[2]) |
         (key[3] ^ name.words[3])) == 0) {
      return i;
    }
  }
  return -1;
}

// Texts derived from the keys once: each member's opening in the encoded text, and how type failures
// name the field.
struct FieldTexts {
  std::array<std::string, kFieldCount> opening;  // {"din":  ,"dout":  ...
  std::array<std::string, kFieldCount> where;    // field "din"
};

const FieldTexts& Texts() {
  static const FieldTexts texts = [] {
    FieldTexts t;
    for (int i = 0; i < kFieldCount; ++i) {
      t.opening[i] = (i == 0 ? "{\"" : ",\"") + std::string(kFields[i].key) + "\":";
      t.where[i] = "field \"" + std::string(kFields[i].key) + "\"";
    }
    return t;
  }();
  return texts;
}

std::string_view TypeName(FieldType type) {
  switch (type) {
    case FieldType::Integer: return "integer";
    case FieldType::Float: return "float";
    case FieldType::Text: return "text";
    case FieldType::Boolean: return "boolean";
    case FieldType::Any: return "any value";
  }
  return "";
}

// A top-level member whose name starts with "din.", before repeated names are merged.
struct Candidata {
  std::string nombre;
  int valor;  // 1 true, 0 false, -1 not a boolean
};

// Values read so far, held apart from the caller's record until the text has proven well-formed.
struct Staging {
  FlespiData values;
  uint64_t present = 0;  // bit i: field i holds a value to store
  std::string typeFailure;
  bool build = true;                           // false: the generic field is checked, not built
  std::vector<Candidata>* candidatas = nullptr;  // gathered only when asked for
  // Asked for with the inputs: why the message's generic decoding (a dictionary of every member, numbers
  // as doubles) fails where the record's does not, a number beyond the largest finite double in a member
  // the record does not hold; empty while it does not.
  std::string fallaGenerica;

  void Set(int field) { present |= uint64_t{1} << field; }
};

constexpr std::string_view kPrefijoEntrada = "din.";

// Whether a member name, as written between its quotes, may read as "din." and more after escapes: it
// starts so, or it holds an escape. Only such names are read again exactly.
bool PuedeSerEntrada(std::string_view escrito) {
  return escrito.starts_with(kPrefijoEntrada) || escrito.find('\\') != std::string_view::npos;
}

// Keeps one entry per name, where the name first appeared, with the value it was given last; then only
// those whose value is a boolean.
void FusionarEntradas(std::vector<Candidata>& candidatas, std::vector<EntradaDigital>& out) {
  out.clear();
  const size_t n = candidatas.size();
  std::vector<uint32_t> orden(n);
  for (uint32_t i = 0; i < n; ++i) orden[i] = i;
  std::stable_sort(orden.begin(), orden.end(),
                   [&](uint32_t a, uint32_t b) { return candidatas[a].nombre < candidatas[b].nombre; });
  std::vector<int> final(n, -1);  // at each name's first position: its last value
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && candidatas[orden[e]].nombre == candidatas[orden[g]].nombre) ++e;
    final[orden[g]] = candidatas[orden[e - 1]].valor;
    g = e;
  }
  for (size_t i = 0; i < n; ++i) {
    if (final[i] >= 0) out.push_back({std::move(candidatas[i].nombre), final[i] == 1});
  }
}

// Reads the value of a member that names field `index` (r.pos at the value). False on a syntax failure.
bool ReadField(json::Reader& r, int index, Staging& staging) {
  const Field& field = kFields[index];
  const char* at = r.pos;
  const json::Kind kind = json::KindOf(*at);
  auto refuse = [&](std::string_view found) {
    if (staging.typeFailure.empty()) {
      staging.typeFailure = json::TypeFailureText(found, Texts().where[index], TypeName(field.type), r.Offset(at));
    }
  };
  // A value read here is counted here; one handed to ReadAnyValue, CheckAnyValue or SkipValue is counted
  // there, so that every decoder counts each value once and refuses a text at the same value.
  if (kind == json::Kind::Null) {
    if (!json::CountValue(r, at) || !json::SkipLiteral(r, "null")) return false;
    if (field.type == FieldType::Any) {
      staging.values.*field.any = JsonValue{};
      staging.Set(index);
    }
    return true;
  }
  switch (field.type) {
    case FieldType::Integer:
    case FieldType::Float: {
      if (kind != json::Kind::Number) break;
      json::NumberToken token;
      if (!json::CountValue(r, at) || !json::ScanNumber(r, token)) return false;
      bool stored;
      if (field.type == FieldType::Integer) {
        stored = json::NumberToInt64(token, staging.values.*field.integer);
      } else {
        stored = json::NumberToDouble(token, staging.values.*field.real);
      }
      if (stored) {
        staging.Set(index);
      } else {
        refuse(json::NumberFound(token));
      }
      return true;
    }
    case FieldType::Text:
      if (kind != json::Kind::String) break;
      if (!json::CountValue(r, at) || !json::ReadString(r, staging.values.*field.text)) return false;
      staging.Set(index);
      return true;
    case FieldType::Boolean: {
      if (kind != json::Kind::Boolean) break;
      const bool value = *at == 't';
      if (!json::CountValue(r, at) || !json::SkipLiteral(r, value ? "true" : "false")) return false;
      staging.values.*field.boolean = value;
      staging.Set(index);
      return true;
    }
    case FieldType::Any: {
      if (!staging.build) return json::CheckAnyValue(r, 1, staging.typeFailure, Texts().where[index]);
      JsonValue value;
      if (!json::ReadAnyValue(r, 1, value, staging.typeFailure, Texts().where[index])) return false;
      staging.values.*field.any = std::move(value);
      staging.Set(index);
      return true;
    }
  }
  // A value of the wrong kind: refused, and still skipped so that the rest of the text is checked.
  if (kind == json::Kind::Number) {
    json::NumberToken token;
    if (!json::CountValue(r, at) || !json::ScanNumber(r, token)) return false;
    refuse(json::NumberFound(token));
    return true;
  }
  if (kind != json::Kind::Invalid) refuse(json::KindName(kind));
  return json::SkipValue(r, 1);
}

void Store(Staging& staging, FlespiData& out) {
  for (uint64_t bits = staging.present; bits != 0; bits &= bits - 1) {
    const Field& field = kFields[std::countr_zero(bits)];
    switch (field.type) {
      case FieldType::Integer: out.*field.integer = staging.values.*field.integer; break;
      case FieldType::Float: out.*field.real = staging.values.*field.real; break;
      case FieldType::Text: out.*field.text = std::move(staging.values.*field.text); break;
      case FieldType::Boolean: out.*field.boolean = staging.values.*field.boolean; break;
      case FieldType::Any: out.*field.any = std::move(staging.values.*field.any); break;
    }
  }
}

// A member that no field takes: skipped, and noted when its name makes it a digital input.
bool ReadOtherMember(json::Reader& r, const char* nameStart, const char* nameEnd, Staging& staging) {
  const std::string_view escrito(nameStart + 1, static_cast<size_t>(nameEnd - nameStart) - 2);
  if (staging.candidatas == nullptr) return json::SkipValue(r, 1);
  if (!PuedeSerEntrada(escrito)) return json::CheckAnyValue(r, 1, staging.fallaGenerica, "the message's dictionary");
  std::string nombre;
  json::Reader name(std::string_view(nameStart, static_cast<size_t>(nameEnd - nameStart)));
  json::ReadString(name, nombre);  // read once already: it cannot fail
  if (nombre.size() <= kPrefijoEntrada.size() || !nombre.starts_with(kPrefijoEntrada)) {
    return json::CheckAnyValue(r, 1, staging.fallaGenerica, "the message's dictionary");
  }
  const int valor = *r.pos == 't' ? 1 : *r.pos == 'f' ? 0 : -1;
  if (!json::CheckAnyValue(r, 1, staging.fallaGenerica, "the message's dictionary")) return false;
  staging.candidatas->push_back({std::move(nombre), valor});
  return true;
}

bool ReadMembers(json::Reader& r, Staging& staging) {
  if (!json::CountValue(r, r.pos)) return false;
  ++r.pos;  // the opening brace
  json::SkipSpace(r);
  if (r.pos == r.end) return json::FailEnd(r);
  if (*r.pos == '}') {
    ++r.pos;
    return true;
  }
  for (;;) {
    if (r.pos == r.end) return json::FailEnd(r);
    if (*r.pos != '"') return json::FailAt(r, r.pos, "looking for beginning of object key string");
    const char* nameStart = r.pos;
    json::FoldedName name;
    if (!json::ReadFoldedName(r, name)) return false;
    const char* nameEnd = r.pos;
    json::SkipSpace(r);
    if (r.pos == r.end) return json::FailEnd(r);
    if (*r.pos != ':') return json::FailAt(r, r.pos, "after object key");
    ++r.pos;
    json::SkipSpace(r);
    if (r.pos == r.end) return json::FailEnd(r);
    const int field = FindField(name);
    if (!(field < 0 ? ReadOtherMember(r, nameStart, nameEnd, staging) : ReadField(r, field, staging))) return false;
    json::SkipSpace(r);
    if (r.pos == r.end) return json::FailEnd(r);
    if (*r.pos == '}') {
      ++r.pos;
      return true;
    }
    if (*r.pos != ',') return json::FailAt(r, r.pos, "after object key:value pair");
    ++r.pos;
    json::SkipSpace(r);
  }
}

void AppendField(std::string& out, const FlespiData& data, const Field& field) {
  switch (field.type) {
    case FieldType::Integer: json::AppendInteger(out, data.*field.integer); return;
    case FieldType::Float: json::AppendNumber(out, data.*field.real); return;
    case FieldType::Text: json::AppendString(out, data.*field.text); return;
    case FieldType::Boolean: out += data.*field.boolean ? "true" : "false"; return;
    case FieldType::Any: json::AppendValue(out, data.*field.any); return;
  }
}

// The whole text into `staging`; the failure's description, or empty text. The record's values are left
// in `staging` for the caller to store, also after a type failure.
std::string ReadMessage(std::string_view json, Staging& staging) {
  json::Reader r(json);
  json::SkipSpace(r);
  if (r.pos == r.end) {
    json::FailEnd(r);
    return std::move(r.failure);
  }
  const char* start = r.pos;
  if (*start != '{') {
    const json::Kind kind = json::KindOf(*start);
    if (!json::SkipValue(r, 0) || !json::ExpectEnd(r)) return std::move(r.failure);
    if (kind == json::Kind::Null) return {};
    return json::TypeFailureText(json::KindName(kind), "the message record", "object", r.Offset(start));
  }
  if (!ReadMembers(r, staging) || !json::ExpectEnd(r)) {
    staging.present = 0;  // a syntax failure leaves the record untouched
    if (staging.candidatas != nullptr) staging.candidatas->clear();
    return std::move(r.failure);
  }
  return std::move(staging.typeFailure);
}

}  // namespace

std::string DecodeFlespiData(std::string_view json, FlespiData& out) {
  Staging staging;
  std::string failure = ReadMessage(json, staging);
  Store(staging, out);
  return failure;
}

std::string DecodeFlespiData(std::string_view json, FlespiData& out,
                             std::optional<std::vector<EntradaDigital>>& entradas) {
  std::vector<Candidata> candidatas;
  Staging staging;
  staging.candidatas = &candidatas;
  std::string failure = ReadMessage(json, staging);
  Store(staging, out);
  entradas.emplace();
  FusionarEntradas(candidatas, *entradas);
  if (!staging.fallaGenerica.empty()) entradas.reset();
  return failure;
}

std::string CheckFlespiData(std::string_view json, std::string& ident) {
  Staging staging;
  staging.build = false;
  std::string failure = ReadMessage(json, staging);
  FlespiData record;
  Store(staging, record);
  ident = std::move(record.Ident);
  return failure;
}

void AppendFlespiData(std::string& out, const FlespiData& data) {
  const FieldTexts& texts = Texts();
  out.reserve(out.size() + 1024);
  for (int i = 0; i < kFieldCount; ++i) {
    out += texts.opening[i];
    AppendField(out, data, kFields[i]);
  }
  out += '}';
}

std::string EncodeFlespiData(const FlespiData& data) {
  std::string out;
  AppendFlespiData(out, data);
  return out;
}

}  // namespace modelos
