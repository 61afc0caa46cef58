// libFuzzer target for the message record's JSON rules: any input either fails to decode (a syntax failure
// leaving the record untouched) or decodes to a record whose encoding decodes back to the same record and
// encodes identically; the generic dictionary decoding must agree on which texts are well-formed, the
// build-free check must give the decoder's verdict and ident, and the digital inputs gathered while
// decoding must be those a walk over the generic decoding finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modelos/flespi_data.hpp"
#include "modelos/json_value.hpp"

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_flespi_data: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool IsTypeFailure(const std::string& failure) { return failure.rfind("cannot store ", 0) == 0; }

modelos::FlespiData Prefilled() {
  modelos::FlespiData d;
  d.Din = -1;
  d.Ident = "prefilled";
  d.PositionSpeed = -0.0;
  d.MovementStatus = true;
  d.EngineIgnitionStatus.kind = modelos::JsonValue::Kind::Text;
  d.EngineIgnitionStatus.text = "x";
  return d;
}

// Encoding then decoding must give the record back, and encoding that again the same text.
void CheckRoundTrip(const modelos::FlespiData& record) {
  const std::string encoded = modelos::EncodeFlespiData(record);
  modelos::FlespiData again;
  const std::string failure = modelos::DecodeFlespiData(encoded, again);
  if (!failure.empty()) {
    // Wrapping a dictionary as the ignition value adds one level, and the encoding writes all 33 members;
    // at the very limits that may not fit.
    if (failure.find("exceeded max depth") != std::string::npos) return;
    if (failure.find("exceeded max of") != std::string::npos) return;
    Die("re-encoding does not decode", failure + " in " + encoded);
  }
  if (!(again == record)) Die("re-encoding decodes to another record", encoded);
  if (modelos::EncodeFlespiData(again) != encoded) Die("re-encoding is not stable", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  modelos::FlespiData record = Prefilled();
  const std::string failure = modelos::DecodeFlespiData(text, record);
  if (!failure.empty() && failure.find("offset ") == std::string::npos) Die("failure without offset", failure);
  if (!failure.empty() && !IsTypeFailure(failure) && !(record == Prefilled())) {
    Die("syntax failure changed the record", failure);
  }

  modelos::FlespiData fresh;
  const std::string freshFailure = modelos::DecodeFlespiData(text, fresh);
  if (freshFailure != failure) Die("decoding depends on the record's previous values", freshFailure);
  if (failure.empty()) CheckRoundTrip(fresh);

  std::string ident = "stale";
  const std::string checkFailure = modelos::CheckFlespiData(text, ident);
  if (checkFailure != failure) Die("checking and decoding disagree", checkFailure + " | " + failure);
  if (failure.empty() && ident != fresh.Ident) Die("checking gives another ident", ident);

  modelos::FlespiData withInputs;
  std::optional<std::vector<modelos::EntradaDigital>> entradas;
  if (modelos::DecodeFlespiData(text, withInputs, entradas) != failure || !(withInputs == fresh)) {
    Die("gathering digital inputs changes the decoding", text);
  }

  std::vector<std::pair<std::string, modelos::JsonValue>> members;
  const std::string genericFailure = modelos::DecodeJsonObject(text, members);
  if (failure.empty()) {
    // The inputs exist exactly when the generic decoding succeeds, and then they are what it holds.
    if (genericFailure.empty() != entradas.has_value()) Die("inputs given where the generic decoding fails, or none where it succeeds", text);
    if (genericFailure.empty()) {
      std::vector<modelos::EntradaDigital> generic;
      for (const auto& [name, value] : members) {
        if (name.size() > 4 && name.starts_with("din.") && value.IsBool()) generic.push_back({name, value.boolean});
      }
      if (generic != *entradas) Die("digital inputs differ from the generic decoding's", text);
    }
  }
  // Both decoders read the same grammar: a syntax failure of one is the same syntax failure of the other.
  const bool syntax = !failure.empty() && !IsTypeFailure(failure);
  const bool genericSyntax = !genericFailure.empty() && !IsTypeFailure(genericFailure);
  if (syntax != genericSyntax || (syntax && failure != genericFailure)) {
    Die("decoders disagree on syntax", failure + " | " + genericFailure);
  }
  if (genericFailure.empty()) {
    modelos::FlespiData holder;
    holder.EngineIgnitionStatus.kind = modelos::JsonValue::Kind::Object;
    holder.EngineIgnitionStatus.members = std::move(members);
    CheckRoundTrip(holder);
  }
  return 0;
}
