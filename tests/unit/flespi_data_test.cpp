// The message record's JSON rules: which texts are accepted and how each field reads them, which are
// refused and with what description, and the exact text a record becomes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "modelos/flespi_data.hpp"
#include "modelos/json_value.hpp"

namespace {

using modelos::DecodeFlespiData;
using modelos::DecodeJsonObject;
using modelos::EncodeFlespiData;
using modelos::FlespiData;
using modelos::JsonValue;

// The encoding of a default-constructed record, compared as exact text. Floats print as 0 with no
// decimal point, and the ignition value prints as null because its kind starts out Absent. The
// adjacent raw strings join into one line, so a field added, renamed or moved in the encoder must
// be changed here too.
constexpr std::string_view kZeroEncoding =
    R"({"din":0,"dout":0,"peer":"","ident":"","gsm.lac":0,"gsm.mcc":0,"gsm.mnc":0,"timestamp":0,)"
    R"("channel.id":0,"gsm.cellid":0,"protocol.id":0,"report.code":"","position.hdop":0,"record.seqnum":0,)"
    R"("report.reason":0,"timestamp.key":0,"vehicle.state":"","position.speed":0,"movement.status":false,)"
    R"("vehicle.mileage":0,"device.self.name":"","protocol.version":"","server.timestamp":0,)"
    R"("position.altitude":0,"position.latitude":0,"position.direction":0,"position.longitude":0,)"
    R"("position.timestamp":0,"backup.battery.level":0,"engine.ignition.status":null,)"
    R"("message.buffered.status":false,"external.powersource.voltage":0,"onewire_sensor_temperature_1":""})";

// The order here has to follow the encoder's member order: MemberText finds where a value ends by
// looking for the key listed next. A swapped or missing entry would cut the wrong stretch of text.
const std::vector<std::string> kKeys = {
    "din", "dout", "peer", "ident", "gsm.lac", "gsm.mcc", "gsm.mnc", "timestamp", "channel.id", "gsm.cellid",
    "protocol.id", "report.code", "position.hdop", "record.seqnum", "report.reason", "timestamp.key",
    "vehicle.state", "position.speed", "movement.status", "vehicle.mileage", "device.self.name",
    "protocol.version", "server.timestamp", "position.altitude", "position.latitude", "position.direction",
    "position.longitude", "position.timestamp", "backup.battery.level", "engine.ignition.status",
    "message.buffered.status", "external.powersource.voltage", "onewire_sensor_temperature_1"};

// The text of one member's value in an encoded record (members are always in key order).
std::string MemberText(const std::string& encoded, const std::string& key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] != key) continue;
    // The quotes and colon are part of the search, so a key that begins another name, such as
    // "timestamp" in "timestamp.key", does not match by its prefix.
    const std::string open = "\"" + key + "\":";
    const size_t start = encoded.find(open);
    if (start == std::string::npos) return "<missing>";
    const size_t from = start + open.size();
    // The value runs up to the comma before the next listed key, or to the closing brace for the
    // last key. Looking for the whole next key instead of the first comma lets values that hold
    // commas come out whole: with "message.buffered.status" as the next key, the ignition value
    // {"a":2,"b":1} is returned in one piece.
    const size_t end = i + 1 < kKeys.size() ? encoded.find(",\"" + kKeys[i + 1] + "\":", from) : encoded.size() - 1;
    return encoded.substr(from, end - from);
  }
  // Like "<missing>" above, this text is not a valid JSON value, so a mistyped key in a test table
  // shows up as a failed comparison.
  return "<unknown key>";
}

// A record with one non-default field of each kind: integer, text, float, boolean and free JSON
// value. Tests decode into it and compare with a second fresh copy, which reveals a decoder that
// clears or overwrites what it should leave alone.
FlespiData Prefilled() {
  FlespiData d;
  d.Din = 5;
  d.Ident = "before";
  d.PositionSpeed = 3.5;
  d.MovementStatus = true;
  d.EngineIgnitionStatus.kind = JsonValue::Kind::Bool;
  d.EngineIgnitionStatus.boolean = true;
  return d;
}

// Nested(3, '[', ']') gives [[[]]]. The count must not be negative, since it is cast to size_t.
// Braces would not give valid JSON beyond one level, because an object needs a key before its
// value; NestedObjects covers that shape.
std::string Nested(int levels, char open, char close) {
  return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
}

// NestedObjects(2) gives {"a":{"a":1}}. The outermost object is one of the levels, so the argument
// is the total depth of the text.
std::string NestedObjects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += "1";
  return s + std::string(static_cast<size_t>(levels), '}');
}

TEST(FlespiDataDecoding, EmptyObjectAndNullGiveTheAllZeroRecord) {
  for (const char* text : {"{}", "null", " \t\r\n{ }\n", "  null  "}) {
    FlespiData d;
    // The decoder returns a description of the failure, and an empty string means success. The
    // tests below rely on that convention throughout.
    EXPECT_EQ(DecodeFlespiData(text, d), "") << text;
    EXPECT_EQ(d, FlespiData{}) << text;
    EXPECT_EQ(EncodeFlespiData(d), kZeroEncoding) << text;
  }
}

TEST(FlespiDataDecoding, EachKeyFillsItsField) {
  // This text serves twice: as input, and at the end as the expected encoding. It therefore has to
  // stay in key order, without whitespace between members, and with each number in the form the
  // encoder prints.
  const std::string text =
      R"({"din":1,"dout":2,"peer":"1.2.3.4:5","ident":"867","gsm.lac":3,"gsm.mcc":4,"gsm.mnc":5,)"
      R"("timestamp":6,"channel.id":7,"gsm.cellid":8,"protocol.id":9,"report.code":"RC","position.hdop":1.5,)"
      R"("record.seqnum":10,"report.reason":11,"timestamp.key":2.5,"vehicle.state":"moving",)"
      R"("position.speed":3.5,"movement.status":true,"vehicle.mileage":4.5,"device.self.name":"truck",)"
      R"("protocol.version":"v2","server.timestamp":5.5,"position.altitude":6.5,"position.latitude":-33.4569,)"
      R"("position.direction":7.5,"position.longitude":-70.6,"position.timestamp":1700000000,)"
      R"("backup.battery.level":12,"engine.ignition.status":true,"message.buffered.status":true,)"
      R"("external.powersource.voltage":12.5,"onewire_sensor_temperature_1":"21.5"})";
  FlespiData d;
  ASSERT_EQ(DecodeFlespiData(text, d), "");
  EXPECT_EQ(d.Din, 1);
  EXPECT_EQ(d.Dout, 2);
  EXPECT_EQ(d.Peer, "1.2.3.4:5");
  EXPECT_EQ(d.Ident, "867");
  EXPECT_EQ(d.GsmLac, 3);
  EXPECT_EQ(d.GsmMcc, 4);
  EXPECT_EQ(d.GsmMnc, 5);
  EXPECT_EQ(d.Timestamp, 6);
  EXPECT_EQ(d.ChannelID, 7);
  EXPECT_EQ(d.GsmCellID, 8);
  EXPECT_EQ(d.ProtocolID, 9);
  EXPECT_EQ(d.ReportCode, "RC");
  EXPECT_EQ(d.PositionHdop, 1.5);
  EXPECT_EQ(d.RecordSeqnum, 10);
  EXPECT_EQ(d.ReportReason, 11);
  EXPECT_EQ(d.TimestampKey, 2.5);
  EXPECT_EQ(d.VehicleState, "moving");
  EXPECT_EQ(d.PositionSpeed, 3.5);
  EXPECT_TRUE(d.MovementStatus);
  EXPECT_EQ(d.VehicleMileage, 4.5);
  EXPECT_EQ(d.DeviceSelfName, "truck");
  EXPECT_EQ(d.ProtocolVersion, "v2");
  EXPECT_EQ(d.ServerTimestamp, 5.5);
  EXPECT_EQ(d.PositionAltitude, 6.5);
  // Exact comparison of doubles is right here: the literal and the parsed text must both round to
  // the same nearest double, so any tolerance would hide a parsing error.
  EXPECT_EQ(d.PositionLatitude, -33.4569);
  EXPECT_EQ(d.PositionDirection, 7.5);
  EXPECT_EQ(d.PositionLongitude, -70.6);
  EXPECT_EQ(d.PositionTimestamp, 1700000000);
  EXPECT_EQ(d.BackupBatteryLevel, 12);
  EXPECT_TRUE(d.EngineIgnitionStatus.IsTrue());
  EXPECT_TRUE(d.MessageBufferedStatus);
  EXPECT_EQ(d.ExternalPowerSourceVoltage, 12.5);
  EXPECT_EQ(d.OnewireSensorTemperature1, "21.5");
  // Written back in field order, without whitespace.
  EXPECT_EQ(EncodeFlespiData(d), text);
}

TEST(FlespiDataDecoding, AcceptedValuesByFieldType) {
  struct Case {
    const char* json;
    const char* key;
    const char* encoded;  // the member's value once re-encoded
  };
  // Integer fields take both ends of the 64-bit range, and -0 becomes plain 0 there. Floats keep
  // the sign of zero, even when a value underflows: 1e-400 gives 0 and -1e-400 gives -0. The long
  // decimal lies so close to the double nearest 0.1 that it reads as that double and is written
  // back as 0.1.
  const Case cases[] = {
      {R"({"din":12})", "din", "12"},
      {R"({"din":-0})", "din", "0"},
      {R"({"din":9223372036854775807})", "din", "9223372036854775807"},
      {R"({"din":-9223372036854775808})", "din", "-9223372036854775808"},
      {R"({"position.speed":12})", "position.speed", "12"},
      {R"({"position.speed":12.0})", "position.speed", "12"},
      {R"({"position.speed":1.25E1})", "position.speed", "12.5"},
      {R"({"position.speed":-0.0})", "position.speed", "-0"},
      {R"({"position.speed":1e308})", "position.speed", "1e+308"},
      {R"({"position.speed":1e-400})", "position.speed", "0"},
      {R"({"position.speed":-1e-400})", "position.speed", "-0"},
      {R"({"position.speed":0.1000000000000000055511151231257827})", "position.speed", "0.1"},
      {R"({"ident":""})", "ident", R"("")"},
      {R"({"ident":"ABC 123"})", "ident", R"("ABC 123")"},
      {R"({"movement.status":true})", "movement.status", "true"},
      {R"({"movement.status":false})", "movement.status", "false"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    EXPECT_EQ(DecodeFlespiData(c.json, d), "") << c.json;
    // Comparing the re-encoded text instead of the field lets one table serve integers, floats,
    // texts and booleans, and it tells -0 from 0, which == on doubles would not.
    EXPECT_EQ(MemberText(EncodeFlespiData(d), c.key), c.encoded) << c.json;
  }
}

TEST(FlespiDataDecoding, ValuesOfTheWrongKindRefuseTheRecord) {
  struct Case {
    const char* json;
    const char* mentions;  // the description names the field and what was found
  };
  // An integer field judges how the number is written, not its value: 12.0 and 1.2e1 are refused
  // although both equal 12. A float is refused once it passes the largest double, about 1.798e308,
  // so 1.8e308 is already too large. The ignition value takes any shape, yet a number inside it
  // must still fit a double. The messages quote a number as it was written, and " 12" is reported
  // at offset 1 because the leading blank counts.
  const Case cases[] = {
      {R"({"timestamp":12.5})", R"(number 12.5 in field "timestamp" (integer))"},
      {R"({"position.timestamp":12.5})", R"(number 12.5 in field "position.timestamp" (integer))"},
      {R"({"timestamp":1.7e9})", R"(number 1.7e9 in field "timestamp" (integer))"},
      {R"({"din":12.0})", R"(number 12.0 in field "din" (integer))"},
      {R"({"din":1.2e1})", R"(number 1.2e1 in field "din" (integer))"},
      {R"({"din":9223372036854775808})", R"(number 9223372036854775808 in field "din" (integer))"},
      {R"({"din":-9223372036854775809})", R"(field "din" (integer))"},
      {R"({"din":"12"})", R"(string in field "din" (integer))"},
      {R"({"din":true})", R"(boolean in field "din" (integer))"},
      {R"({"din":{"a":1}})", R"(object in field "din" (integer))"},
      {R"({"din":[1]})", R"(array in field "din" (integer))"},
      {R"({"onewire_sensor_temperature_1":21.5})", R"(number 21.5 in field "onewire_sensor_temperature_1" (text))"},
      {R"({"ident":867})", R"(number 867 in field "ident" (text))"},
      {R"({"report.code":1})", R"(number 1 in field "report.code" (text))"},
      {R"({"peer":false})", R"(boolean in field "peer" (text))"},
      {R"({"ident":["a"]})", R"(array in field "ident" (text))"},
      {R"({"position.speed":"12"})", R"(string in field "position.speed" (float))"},
      {R"({"position.speed":1e309})", R"(number 1e309 in field "position.speed" (float))"},
      {R"({"position.speed":-1.8e308})", R"(number -1.8e308 in field "position.speed" (float))"},
      {R"({"position.speed":true})", R"(boolean in field "position.speed" (float))"},
      {R"({"movement.status":1})", R"(number 1 in field "movement.status" (boolean))"},
      {R"({"movement.status":"true"})", R"(string in field "movement.status" (boolean))"},
      {R"({"engine.ignition.status":[1e999]})", R"(number 1e999 in field "engine.ignition.status" (float))"},
      {"[]", "cannot store array in the message record (object) at offset 0"},
      {R"("text")", "cannot store string in the message record (object)"},
      {" 12", "cannot store number in the message record (object) at offset 1"},
      {"true", "cannot store boolean in the message record (object)"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    const std::string failure = DecodeFlespiData(c.json, d);
    EXPECT_NE(failure.find(c.mentions), std::string::npos) << c.json << " gave: " << failure;
  }
}

// A type failure does not stop the decoding. The caller gets a non-empty description together with
// a partly filled record, so the returned text has to be checked before the record is used.
TEST(FlespiDataDecoding, TypeFailureReportsTheFirstAndStillStoresTheRest) {
  FlespiData d;
  const std::string failure = DecodeFlespiData(R"({"din":"x","ident":5,"dout":7,"peer":"p"})", d);
  // Offset 7 is the opening quote of "x": the brace is at 0, the quoted name takes 1 to 5 and the
  // colon is at 6. The second failure, on ident, goes unmentioned.
  EXPECT_EQ(failure, R"(cannot store string in field "din" (integer) at offset 7)");
  EXPECT_EQ(d.Dout, 7);
  EXPECT_EQ(d.Peer, "p");
  // The refused fields keep the value they had before the call, here the defaults of a fresh
  // record.
  EXPECT_EQ(d.Din, 0);
  EXPECT_EQ(d.Ident, "");
}

TEST(FlespiDataDecoding, MemberNamesMatchKeysWithoutRegardToCase) {
  struct Case {
    const char* json;
    const char* key;
    const char* encoded;
  };
  const Case cases[] = {
      {R"({"DIN":7})", "din", "7"},
      {R"({"Din":7})", "din", "7"},
      {R"({"Position.Speed":4.5})", "position.speed", "4.5"},
      {R"({"ONEWIRE_SENSOR_TEMPERATURE_1":"x"})", "onewire_sensor_temperature_1", R"("x")"},
      {R"({"\u0044in":7})", "din", "7"},
      {R"({"din\u002E":7})", "din", "0"},
      // U+017F (long s) folds to s, U+212A (Kelvin sign) to k, escaped or raw.
      {R"({"po\u017Fition.speed":4.5})", "position.speed", "4.5"},
      {"{\"po\xC5\xBFition.speed\":4.5}", "position.speed", "4.5"},
      {R"({"bac\u212Aup.battery.level":9})", "backup.battery.level", "9"},
      {"{\"bac\xE2\x84\xAAup.battery.level\":9}", "backup.battery.level", "9"},
      {"{\"timestamp.\xE2\x84\xAA" "EY\":2.5}", "timestamp.key", "2.5"},
      // Dotless i and dotted capital I have no simple case folding to i.
      {"{\"\xC4\xB1" "dent\":\"x\"}", "ident", R"("")"},
      {"{\"\xC4\xB0" "DENT\":\"x\"}", "ident", R"("")"},
      // Dots are part of the name: nothing nests.
      {R"({"position":{"speed":4.5}})", "position.speed", "0"},
      {R"({"dinx":7,"di":8,"din ":9})", "din", "0"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    EXPECT_EQ(DecodeFlespiData(c.json, d), "") << c.json;
    EXPECT_EQ(MemberText(EncodeFlespiData(d), c.key), c.encoded) << c.json;
  }
}

TEST(FlespiDataDecoding, LastOccurrenceWinsAndNullKeepsTheValue) {
  struct Case {
    const char* json;
    const char* key;
    const char* encoded;
  };
  // Two spellings that differ in case fill the same field, so DIN after din replaces it. A later
  // null leaves a scalar field as it was, but the ignition field treats null as a value in its own
  // right and takes it.
  const Case cases[] = {
      {R"({"din":1,"din":null})", "din", "1"},
      {R"({"din":1,"DIN":2})", "din", "2"},
      {R"({"ident":"a","Ident":null})", "ident", R"("a")"},
      {R"({"position.speed":1.5,"position.speed":null})", "position.speed", "1.5"},
      {R"({"movement.status":true,"movement.status":null})", "movement.status", "true"},
      {R"({"engine.ignition.status":true,"engine.ignition.status":null})", "engine.ignition.status", "null"},
      {R"({"engine.ignition.status":true,"Engine.Ignition.Status":"on"})", "engine.ignition.status", R"("on")"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    EXPECT_EQ(DecodeFlespiData(c.json, d), "") << c.json;
    EXPECT_EQ(MemberText(EncodeFlespiData(d), c.key), c.encoded) << c.json;
  }
}

// Null means "no change" for integer, text, float and boolean fields, and for the whole message. A
// record reused between calls therefore carries old values over unless the caller resets it.
TEST(FlespiDataDecoding, NullLeavesTheCallersValues) {
  FlespiData d = Prefilled();
  ASSERT_EQ(DecodeFlespiData(R"({"din":null,"ident":null,"position.speed":null,"movement.status":null})", d), "");
  EXPECT_EQ(d, Prefilled());
  ASSERT_EQ(DecodeFlespiData("null", d), "");
  EXPECT_EQ(d, Prefilled());
  ASSERT_EQ(DecodeFlespiData(R"({"engine.ignition.status":null})", d), "");
  // Prefilled set this field to true; null replaces it with Absent, which the scalar fields do not
  // do.
  EXPECT_EQ(d.EngineIgnitionStatus.kind, JsonValue::Kind::Absent);
}

TEST(FlespiDataDecoding, UnknownMembersAreSkippedWhateverTheyHold) {
  // In most cases din follows the unknown member, so it reads 3 only if the skip ends at exactly
  // the right byte. The string holding "}]" checks that brackets inside texts are not counted, and
  // the nested din values 99 and 98 must not reach the field. A number such as 1e999 is harmless
  // here because nothing stores it, whereas inside the ignition value it refuses the record.
  const char* cases[] = {
      R"({"gsm.signal.level":[1,2,{"a":[[],{}]}],"din":3})",
      R"({"x":{"y":{"z":[true,false,null,"s\"}]",-1.5e-3]}},"din":3})",
      R"({"can.data":"\u00e9\ud83d\ude00\ud800","din":3})",
      "{\"raw\":\"\xff\xfe\",\"din\":3}",
      R"({"position":{"din":99},"din":3,"list":[{"din":98}]})",
      R"({"a":1e999,"b":123456789012345678901234567890,"din":3})",
  };
  for (const char* json : cases) {
    FlespiData d;
    EXPECT_EQ(DecodeFlespiData(json, d), "") << json;
    EXPECT_EQ(d.Din, 3) << json;
  }
}

TEST(FlespiDataDecoding, IgnitionKeepsAnyShape) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  // Object members come back sorted by the bytes of their names: B (0x42), _ (0x5F), a (0x61),
  // then é (first byte 0xC3). A repeated name keeps its last value. Numbers are held as doubles,
  // so 1.0 is written as 1 and -0 keeps its sign, unlike in the integer fields.
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"("on")", R"("on")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"b":[{"z":1,"y":null}],"a":{"d":"x","c":true}})", R"({"a":{"c":true,"d":"x"},"b":[{"y":null,"z":1}]})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"B":1,"a":2,"\u00e9":3,"_":4})", R"({"B":1,"_":4,"a":2,"é":3})"},
      {R"([1,"<",1e-7,-0])", R"([1,"\u003c",1e-7,-0])"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    const std::string json = std::string(R"({"engine.ignition.status":)") + c.value + "}";
    EXPECT_EQ(DecodeFlespiData(json, d), "") << json;
    EXPECT_EQ(MemberText(EncodeFlespiData(d), "engine.ignition.status"), c.encoded) << json;
  }
  FlespiData d;
  ASSERT_EQ(DecodeFlespiData(R"({"engine.ignition.status":1})", d), "");
  EXPECT_EQ(d.EngineIgnitionStatus.kind, JsonValue::Kind::Number);
  // IsTrue asks for the boolean true; the number 1 does not count as ignition on.
  EXPECT_FALSE(d.EngineIgnitionStatus.IsTrue());
}

TEST(FlespiDataDecoding, SyntaxFailuresSetNothing) {
  struct Case {
    std::string json;
    const char* mentions;
  };
  // When the text ends too early, the offset is its length: {"din":7 has 8 bytes, so 8 is
  // reported. A leading zero is a complete number, so in 07 the 7 is what gets refused, as a stray
  // character after the pair. A byte order mark is not skipped, and unprintable bytes are shown in
  // \x form within the message.
  const Case cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {"   ", "unexpected end of JSON input at offset 3"},
      {"{", "unexpected end of JSON input at offset 1"},
      {R"({"din":7)", "unexpected end of JSON input at offset 8"},
      {R"({"din":7,)", "unexpected end of JSON input"},
      {R"({"ident":"abc)", "unexpected end of JSON input"},
      {R"({"din":-)", "unexpected end of JSON input"},
      {R"({"din":7}x)", "invalid character 'x' after top-level value at offset 9"},
      {R"({"din":7} {})", "invalid character '{' after top-level value at offset 10"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"null null", "invalid character 'n' after top-level value"},
      {"[1,2", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {R"({"din":7,})", "invalid character '}' looking for beginning of object key string at offset 9"},
      {R"({"din" 7})", "invalid character '7' after object key at offset 7"},
      {R"({"din":7 "dout":1})", "invalid character '\"' after object key:value pair at offset 9"},
      {R"({din:7})", "invalid character 'd' looking for beginning of object key string at offset 1"},
      {R"({'din':7})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"din":07})", "invalid character '7' after object key:value pair"},
      {R"({"din":+7})", "invalid character '+' looking for beginning of value"},
      {R"({"din":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"din":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"din":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"din":-x})", "invalid character 'x' in numeric literal"},
      {R"({"din":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"din":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"din":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {std::string("{\"ident\":\"a\x01\"}"), "invalid character '\\x01' in string literal at offset 11"},
      {R"({"ident":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"ident":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {R"({"din":7]})", "invalid character ']' after object key:value pair"},
      {"[1}", "invalid character '}' after array element"},
  };
  for (const auto& c : cases) {
    FlespiData d = Prefilled();
    const std::string failure = DecodeFlespiData(c.json, d);
    EXPECT_NE(failure.find(c.mentions), std::string::npos) << c.json << " gave: " << failure;
    // Several of these texts hold a complete "din":7 before the mistake. Since din must still be 5
    // from Prefilled, a syntax failure has to leave the record alone even for members that were
    // read correctly.
    EXPECT_EQ(d, Prefilled()) << c.json;
  }
}

// The string in din would be a type failure reported first in reading order, but the missing end
// of the text takes precedence. With it comes the stricter result: dout is not stored, although
// after a mere type failure it would be.
TEST(FlespiDataDecoding, SyntaxFailureWinsOverAnEarlierTypeFailure) {
  FlespiData d = Prefilled();
  const std::string failure = DecodeFlespiData(R"({"din":"x","dout":3,)", d);
  EXPECT_NE(failure.find("unexpected end of JSON input"), std::string::npos) << failure;
  EXPECT_EQ(d, Prefilled());
}

TEST(FlespiDataDecoding, TextsAreRepairedToValidUtf8) {
  struct Case {
    std::string jsonString;  // the JSON string literal, quotes included
    std::string decoded;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("\u0041\u00e9\/\\\"\b\f\n\r\t")", "A\xC3\xA9/\\\"\b\f\n\r\t"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {"\"\xFF\"", fffd},
      {"\"a\xE2\x84z\"", "a" + fffd + fffd + "z"},
      {"\"\xC0\x80\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xF0\x9F\x98\"", fffd + fffd + fffd},
      {"\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    const std::string json = R"({"ident":)" + c.jsonString + "}";
    EXPECT_EQ(DecodeFlespiData(json, d), "") << json;
    EXPECT_EQ(d.Ident, c.decoded) << json;
  }
}

TEST(FlespiDataEncoding, TextsUseExactlyTheKnownEscapes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"a\tb", R"("a\tb")"},
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\"\\", R"("\"\\")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a/b\x7F", "\"a/b\x7F\""},
      {"\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x84", R"("a\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"'single' \x60", "\"'single' \x60\""},
  };
  for (const auto& c : cases) {
    FlespiData d;
    d.Peer = c.text;
    EXPECT_EQ(MemberText(EncodeFlespiData(d), "peer"), c.encoded) << c.encoded;
  }
}

TEST(FlespiDataEncoding, FloatsUseShortestDigitsAndTheNotationRule) {
  struct Case {
    double value;
    const char* encoded;
  };
  // Plain decimals are used from 1e-6 inclusive up to 1e21 exclusive, and exponents outside that
  // range, with no leading zero: 1e-7, not 1e-07. The value 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the literal itself already rounds to ...992.
  const Case cases[] = {
      {-33.4569, "-33.4569"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {9.99999e-7, "9.99999e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0, "0"},
      {-0.0, "-0"},
      {2.5e-10, "2.5e-10"},
      {0.00000012345, "1.2345e-7"},
      {12.5, "12.5"},
      {100, "100"},
      {-7, "-7"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e-100, "-1e-100"},
  };
  for (const auto& c : cases) {
    FlespiData d;
    d.PositionLatitude = c.value;
    const std::string encoded = EncodeFlespiData(d);
    EXPECT_EQ(MemberText(encoded, "position.latitude"), c.encoded) << c.encoded;
    FlespiData back;
    ASSERT_EQ(DecodeFlespiData(encoded, back), "") << c.encoded;
    // The sign is checked separately because -0.0 == 0.0 holds, so the comparison below would
    // accept a lost sign.
    EXPECT_EQ(std::signbit(back.PositionLatitude), std::signbit(c.value)) << c.encoded;
    EXPECT_EQ(back.PositionLatitude, c.value) << c.encoded;
  }
}

// The notation rule applied to std::to_chars' shortest scientific digits: what every float must become.
std::string ReferenceFloat(double v) {
  // Zero is settled first because the scientific form would carry an exponent, and the sign has to
  // come from signbit since v < 0 is false for -0.0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The longest result is 24 characters, such as -1.7976931348623157e+308, so the conversion
  // cannot run out of room. It writes no terminating zero, which is why the string is built up to
  // res.ptr.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  // From here the number is a run of digits and a power of ten: 1.25e+01 becomes digits "125" and
  // exponent 1, with the point standing after the first digit.
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  const double magnitude = std::fabs(v);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // The number of digits before the decimal point. For 12.5 it is 2, splitting "125" into 12 and
    // 5. For 1.2345e-06 it is -5, which puts five zeros after "0." and gives 0.0000012345. For
    // 1e+20 it is 21 with a single digit, so 20 zeros are appended.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    if (point >= count) return sign + digits + std::string(static_cast<size_t>(point - count), '0');
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  std::string text = sign + digits.substr(0, 1);
  if (digits.size() > 1) text += "." + digits.substr(1);
  // Going through an integer drops the padding that to_chars adds, so e-07 becomes e-7; the sign
  // is written by hand because abs removed it.
  return text + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
}

TEST(FlespiDataEncoding, FloatsMatchTheShortestRoundTripDigits) {
  // The fixed seed lets a failing value turn up again on the next run.
  std::mt19937_64 rng(424242);
  auto uniform = [&](uint64_t n) { return rng() % n; };
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 5) {
      case 0: {  // a few decimals, as sensors report
        // The bound is a power of two from 2^1 to 2^50, drawn anew each time, so short and long
        // whole numbers are equally common. Dividing by 10^1 to 10^12 then places the decimal
        // point.
        const double whole = static_cast<double>(uniform(uint64_t{1} << (uniform(50) + 1)));
        v = whole / std::pow(10.0, static_cast<double>(uniform(12) + 1));
        break;
      }
      case 1: {  // any finite double
        // Random bits can spell an infinity or a NaN, for which JSON has no number, so those are
        // drawn again. The memcpy reads the bits as a double without breaking the aliasing rules.
        do {
          const uint64_t bits = rng();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        break;
      }
      case 2: {  // around the notation limits and 2^49
        const double anchors[] = {1e-6, 1e21, 1e15, 0x1p49 / 1e3, 0x1p53, 0.1, 1e-5};
        v = anchors[uniform(7)];
        // Takes zero to three steps to a neighbouring double, each step choosing its own
        // direction. This lands on and right beside values such as 1e-6 and 1e21, where the
        // notation changes.
        for (uint64_t k = uniform(4); k > 0; --k) v = std::nextafter(v, uniform(2) ? 0.0 : 1e300);
        break;
      }
      case 3:  // coordinates with six decimals
        // Runs from -180.000000 to 179.999999. The subtraction is done in signed integers, since
        // the unsigned draw would wrap around below zero.
        v = static_cast<double>(static_cast<int64_t>(uniform(360000000)) - 180000000) / 1e6;
        break;
      default:  // random magnitudes with random short mantissas
        // A whole number from 1 to 100000 times 10^-40 to 10^19, which falls on both sides of each
        // notation limit.
        v = static_cast<double>(uniform(100000) + 1) * std::pow(10.0, static_cast<double>(uniform(60)) - 40.0);
    }
    values.push_back(uniform(2) ? -v : v);
  }
  int mismatches = 0;
  for (const double v : values) {
    FlespiData d;
    d.VehicleMileage = v;
    const std::string got = MemberText(EncodeFlespiData(d), "vehicle.mileage");
    const std::string want = ReferenceFloat(v);
    // The order in this condition matters: each mismatch is counted, but only the first ten are
    // printed. A broken encoder could otherwise print up to 200000 failures; the check after the
    // loop still gives the full count.
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << "encoded " << got << ", shortest is " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FlespiDataDecoding, DeepNestingIsRefusedWithoutCrashing) {
  struct Case {
    std::string json;
    bool accepted;
  };
  // A decoder that recursed without a limit could exhaust the stack on 100000 levels. The limit
  // has to apply wherever the nesting stands: under an unknown member, in the ignition value,
  // under a field of another type or at the top. Unclosed texts must report the depth too, so it
  // is checked while reading and not once the end is found.
  const Case cases[] = {
      {R"({"x":)" + Nested(100000, '[', ']') + "}", false},
      {R"({"x":)" + Nested(100000, '[', ']'), false},
      {R"({"engine.ignition.status":)" + Nested(100000, '[', ']') + "}", false},
      {R"({"din":)" + Nested(100000, '[', ']') + "}", false},
      {Nested(100000, '[', ']'), false},
      {std::string(100000, '['), false},
      // The outermost object counts: 1 + 9999 levels is the most allowed.
      {R"({"x":)" + Nested(9999, '[', ']') + "}", true},
      {R"({"x":)" + Nested(10000, '[', ']') + "}", false},
      {R"({"engine.ignition.status":)" + Nested(9999, '[', ']') + "}", true},
      {R"({"engine.ignition.status":)" + Nested(10000, '[', ']') + "}", false},
  };
  for (const auto& c : cases) {
    FlespiData d;
    const std::string failure = DecodeFlespiData(c.json, d);
    if (c.accepted) {
      EXPECT_EQ(failure, "") << c.json.size();
    } else {
      EXPECT_NE(failure.find("exceeded max depth of 10000"), std::string::npos) << failure;
    }
  }
  // A deep value that was accepted is written back whole.
  FlespiData d;
  ASSERT_EQ(DecodeFlespiData(R"({"engine.ignition.status":)" + Nested(9999, '[', ']') + "}", d), "");
  // This takes the encoder through the same depth, so it has to cope with 10000 levels just as the
  // decoder does.
  EXPECT_EQ(MemberText(EncodeFlespiData(d), "engine.ignition.status"), Nested(9999, '[', ']'));
}

// A flat array of `n` zeros: n + 1 values.
std::string Zeros(size_t n) {
  std::string s = "[";
  // For n of at least 1 the text is 2n + 1 bytes long: Zeros(3) gives [0,0,0].
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

TEST(FlespiDataDecoding, MoreThanTheMostValuesIsRefusedAtTheValueBeyondInEveryDecoder) {
  // The counts and offsets in the table are worked out for this limit, so changing it stops the
  // build here until they are redone.
  static_assert(modelos::kMaxJsonValues == 20000);
  // {"engine.ignition.status":[ is 27 bytes; the k-th zero (from 0) begins at 27 + 2k and is value k + 3.
  const std::string over = "exceeded max of 20000 values at offset 40023";
  struct Case {
    const char* name;
    std::string json;
    std::string failure;  // the same from every decoder
  };
  // The first value over the limit is number 20001, which is the zero with k = 19998, at 27 +
  // 39996 = 40023. After {"ident":[ the zeros start at 10, giving 40006. In a bare array the k-th
  // zero is value k + 2 at 1 + 2k, so k = 19999 gives 39999. Names are not counted, but the object
  // and the array are.
  const Case cases[] = {
      {"object, array and 19,998 zeros: 20,000 values", R"({"engine.ignition.status":)" + Zeros(19998) + "}", ""},
      {"one more zero", R"({"engine.ignition.status":)" + Zeros(19999) + "}", over},
      {"two million zeros stop at the same value", R"({"engine.ignition.status":)" + Zeros(2000000) + "}", over},
      {"under a member no field takes", R"({"engine.ignition.statuz":)" + Zeros(19999) + "}", over},
      {"under a field of another type", R"({"ident":)" + Zeros(19999) + "}",
       "exceeded max of 20000 values at offset 40006"},
      {"flat members count too",
       [] {
         // The object is one value and each null another, so 19999 members reach exactly 20000.
         std::string s = "{";
         for (int i = 0; i < 19999; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":null";
         return s + "}";
       }(),
       ""},
      {"one member more",
       [] {
         // Here the last null is value 20001. The brace and the members k0 to k19998 with their
         // commas fill 268876 bytes, and ,"k19999": adds 10, which puts that null at offset
         // 268886.
         std::string s = "{";
         for (int i = 0; i < 20000; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":null";
         return s + "}";
       }(),
       "exceeded max of 20000 values at offset 268886"},
      {"a top-level array", Zeros(20000), "exceeded max of 20000 values at offset 39999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlespiData d;
    std::optional<std::vector<modelos::EntradaDigital>> entradas;
    std::string ident;
    std::vector<std::pair<std::string, JsonValue>> members;
    const std::string decoded = DecodeFlespiData(c.json, d, entradas);
    if (c.failure.empty()) {
      EXPECT_EQ(decoded, "");
    } else {
      EXPECT_EQ(decoded, c.failure);
      // Checking without building a record has to stop at the same value with the same words, so
      // that both give one verdict on a message.
      EXPECT_EQ(modelos::CheckFlespiData(c.json, ident), c.failure);
      // The generic decoder refuses a top-level array for its type, after reading it whole.
      if (c.json[0] == '{') {
        EXPECT_EQ(DecodeJsonObject(c.json, members), c.failure);
      }
    }
  }
}

TEST(FlespiDataDecoding, DigitalInputsAreTheTopLevelBooleanDinMembersInFirstSeenOrder) {
  using E = modelos::EntradaDigital;
  struct Case {
    const char* name;
    const char* json;
    std::vector<E> entradas;
    // When set, the expected result is nullopt, which is distinct from an empty list: an empty
    // list says the message was read and held no inputs.
    bool sinDiccionario = false;  // the message's generic decoding fails: no inputs at all
  };
  const Case cases[] = {
      {"in the message's order", R"({"din.2":true,"ident":"x","din.1":false,"din.10":true})",
       {{"din.2", true}, {"din.1", false}, {"din.10", true}}},
      {"none", R"({"ident":"x","din":3})", {}},
      {"null message", "null", {}},
      {"not booleans", R"({"din.1":1,"din.2":"true","din.3":null,"din.4":[true],"din.5":{}})", {}},
      {"prefix alone", R"({"din.":true})", {}},
      {"case matters", R"({"DIN.1":true,"Din.2":true,"din.3":true})", {{"din.3", true}}},
      {"only the top level", R"({"x":{"din.1":true},"y":[{"din.2":true}],"din.3":false})", {{"din.3", false}}},
      {"escaped name", R"({"din\u002e1":true,"\u0064in.2":false})", {{"din.1", true}, {"din.2", false}}},
      {"repeated name: first place, last value", R"({"din.1":true,"din.2":true,"din.1":false})",
       {{"din.1", false}, {"din.2", true}}},
      {"repeated name ending on another type", R"({"din.1":true,"din.2":true,"din.1":7})", {{"din.2", true}}},
      {"repeated name becoming a boolean", R"({"din.1":7,"din.2":true,"din.1":true})",
       {{"din.1", true}, {"din.2", true}}},
      {"escaped and plain spellings are one name", R"({"din.1":true,"din\u002e1":false})", {{"din.1", false}}},
      {"invalid UTF-8 reads as U+FFFD", "{\"din.\xFF\":true}", {{"din.\xEF\xBF\xBD", true}}},
      {"trailing blank kept", R"({"din.1 ":true})", {{"din.1 ", true}}},
      // The record holds none of these members, so it decodes; the message's dictionary does not, and there
      // are no inputs to ask.
      {"a number beyond the largest double in another member", R"({"din.1":true,"x":1e400})", {}, true},
      {"... nested in another member", R"({"din.1":true,"x":{"y":[-2e308]}})", {}, true},
      {"... as an input's value", R"({"din.1":true,"din.2":1e999})", {}, true},
      {"a number beyond the 64-bit range but not a double's", R"({"din.1":true,"x":1e30})", {{"din.1", true}}},
      {"a tiny number becomes zero", R"({"din.1":true,"x":1e-400})", {{"din.1", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlespiData d;
    // Starts with a leftover entry so that the test notices a decoder that appends to the list or
    // leaves it untouched.
    std::optional<std::vector<E>> entradas{std::vector<E>{{"stale", true}}};
    ASSERT_EQ(DecodeFlespiData(c.json, d, entradas), "");
    EXPECT_EQ(entradas, c.sinDiccionario ? std::nullopt : std::optional<std::vector<E>>(c.entradas));
    // The same inputs as a walk over the generic decoding of the whole message finds, and none when it fails.
    std::vector<std::pair<std::string, JsonValue>> members;
    // A second opinion on the same text: the inputs are collected again from the generic decoding,
    // so a wrong row in the table cannot agree with a wrong decoder unnoticed.
    const std::string generica = DecodeJsonObject(c.json, members);
    EXPECT_EQ(generica.empty(), !c.sinDiccionario) << generica;
    if (!generica.empty()) continue;
    std::vector<E> generic;
    for (const auto& [name, value] : members) {
      // The length test drops the bare prefix "din.", which is exactly four characters. The
      // comparison is case-sensitive, unlike the matching of names to record fields.
      if (name.size() > 4 && name.starts_with("din.") && value.IsBool()) generic.push_back({name, value.boolean});
    }
    EXPECT_EQ(entradas, generic);
  }
  // A refused text gives none.
  FlespiData d;
  std::optional<std::vector<E>> entradas;
  EXPECT_NE(DecodeFlespiData(R"({"din.1":true,)", d, entradas), "");
  // After a refused text both an empty optional and an empty list are accepted, so callers should
  // not read a meaning into which of the two they get.
  EXPECT_TRUE(!entradas || entradas->empty());
}

TEST(FlespiDataDecoding, CheckingGivesTheDecodersVerdictAndIdent) {
  struct Case {
    const char* name;
    std::string json;
  };
  // The number 1e400 appears twice on purpose: inside the ignition value it refuses the message,
  // under an unknown member it does not. The checker must draw the same line, although it hands
  // back no record.
  const Case cases[] = {
      {"valid", R"({"ident":"a","record.seqnum":3,"engine.ignition.status":[1,{"x":true}]})"},
      {"ident repeated: the last one", R"({"ident":"a","IDENT":"b"})"},
      {"no ident", R"({"record.seqnum":3})"},
      {"null", "null"},
      {"syntax failure", R"({"ident":"a","record.seqnum":)"},
      {"type failure of a scalar field", R"({"ident":"a","din":"x"})"},
      {"type failure of the ident", R"({"ident":5})"},
      {"number too large inside the ignition value", R"({"ident":"a","engine.ignition.status":[1,[1e400]]})"},
      {"number too large under another member", R"({"ident":"a","x":[1e400]})"},
      {"too deep", R"({"ident":"a","engine.ignition.status":)" + Nested(10000, '[', ']') + "}"},
      {"too many values", R"({"ident":"a","engine.ignition.status":)" + Zeros(20000) + "}"},
      {"top-level array", R"([{"ident":"a"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlespiData d;
    const std::string decoded = DecodeFlespiData(c.json, d);
    // A leftover text shows whether the checker sets ident at all. For a valid message without
    // one, the result must be empty, like the field of a fresh record.
    std::string ident = "stale";
    EXPECT_EQ(modelos::CheckFlespiData(c.json, ident), decoded);
    // After a failure the content of ident is not tested, so callers should not rely on it.
    if (decoded.empty()) {
      EXPECT_EQ(ident, d.Ident);
    }
  }
}

TEST(JsonObjectDecoding, MembersKeepTheirNamesAsWritten) {
  std::vector<std::pair<std::string, JsonValue>> members;
  ASSERT_EQ(DecodeJsonObject(
                R"({"din.1":true,"DIN.2":false,"din\u002e3":1,"a":{"b":[1,"x"]},"din.1":false,"n":null})", members),
            "");
  // Six members are written but five remain, because the second din.1 merges into the first. The
  // assertion stops the test here, as the indexing below would run past the end of a shorter list.
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0].first, "din.1");
  EXPECT_TRUE(members[0].second.IsBool());
  EXPECT_FALSE(members[0].second.boolean);  // the later duplicate's value, in the first one's place
  EXPECT_EQ(members[1].first, "DIN.2");
  EXPECT_TRUE(members[1].second.IsBool());
  EXPECT_EQ(members[2].first, "din.3");
  EXPECT_EQ(members[2].second.kind, JsonValue::Kind::Number);
  EXPECT_EQ(members[3].first, "a");
  ASSERT_EQ(members[3].second.kind, JsonValue::Kind::Object);
  ASSERT_EQ(members[3].second.members.size(), 1u);
  EXPECT_EQ(members[3].second.members[0].second.items.size(), 2u);
  EXPECT_EQ(members[4].first, "n");
  // A null member stays in the list with kind Absent, so its presence can still be told from a
  // missing name.
  EXPECT_EQ(members[4].second.kind, JsonValue::Kind::Absent);
}

TEST(JsonObjectDecoding, OnlyObjectsAndNullAreDictionaries) {
  struct Case {
    const char* json;
    const char* failure;  // empty: accepted
    size_t members;
  };
  const Case cases[] = {
      {"null", "", 0},
      {" {} ", "", 0},
      {R"({"a":1,"b":2,"a":3,"c":4})", "", 3},
      {"[]", "cannot store array in a dictionary (object) at offset 0", 0},
      {R"("x")", "cannot store string in a dictionary (object) at offset 0", 0},
      {"1", "cannot store number in a dictionary (object) at offset 0", 0},
      {"", "unexpected end of JSON input at offset 0", 0},
      {R"({"a":1)", "unexpected end of JSON input at offset 6", 0},
      {R"({"a":1}})", "invalid character '}' after top-level value at offset 7", 0},
      {R"({"a":[1e400]})", "cannot store number 1e400 in a dictionary member (float) at offset 6", 0},
  };
  for (const auto& c : cases) {
    // Starts with one leftover entry, so the expected count of 0 on the failing rows proves that
    // the list is emptied even when the text is refused. The record decoder differs: there a
    // syntax failure leaves the caller's data as it was.
    std::vector<std::pair<std::string, JsonValue>> members(1);
    EXPECT_EQ(DecodeJsonObject(c.json, members), c.failure) << c.json;
    EXPECT_EQ(members.size(), c.members) << c.json;
  }
  std::vector<std::pair<std::string, JsonValue>> members;
  EXPECT_NE(DecodeJsonObject(NestedObjects(100000), members).find("exceeded max depth"), std::string::npos);
  // The argument is the whole depth, so 10000 is the most allowed. This is the same limit as the 1
  // + 9999 in the record test.
  EXPECT_EQ(DecodeJsonObject(NestedObjects(10000), members), "");
  EXPECT_NE(DecodeJsonObject(NestedObjects(10001), members).find("exceeded max depth"), std::string::npos);
}

TEST(JsonValueEquality, ObjectsCompareAsDictionaries) {
  std::vector<std::pair<std::string, JsonValue>> a, b, c;
  ASSERT_EQ(DecodeJsonObject(R"({"x":{"p":1,"q":[true,"s"]},"y":null})", a), "");
  ASSERT_EQ(DecodeJsonObject(R"({"y":null,"x":{"q":[true,"s"],"p":1}})", b), "");
  ASSERT_EQ(DecodeJsonObject(R"({"y":null,"x":{"q":[true,"s"],"p":2}})", c), "");
  // Decoded members are wrapped in an object value so that the comparison covers both levels: a
  // and b differ in order at the top and inside x, while c differs only in the nested p.
  JsonValue va{.kind = JsonValue::Kind::Object, .members = a};
  JsonValue vb{.kind = JsonValue::Kind::Object, .members = b};
  JsonValue vc{.kind = JsonValue::Kind::Object, .members = c};
  EXPECT_TRUE(va == vb);
  EXPECT_FALSE(va == vc);
}

// Random records whose texts are valid UTF-8: every one must survive encoding and decoding unchanged.
struct RecordGenerator {
  std::mt19937_64 rng;

  uint64_t Next() { return rng(); }
  // True once in oneIn draws on average; oneIn must be positive because it is the divisor.
  bool Chance(int oneIn) { return Next() % static_cast<uint64_t>(oneIn) == 0; }

  // Mixes the full 64-bit range, small values of both signs, the two extremes and ten-digit
  // numbers. Uniform 64-bit draws alone would almost never be short or hit a limit.
  int64_t Integer() {
    switch (Next() % 4) {
      case 0: return static_cast<int64_t>(Next());
      case 1: return static_cast<int64_t>(Next() % 2000) - 1000;
      case 2: return Chance(2) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      default: return 1700000000 + static_cast<int64_t>(Next() % 100000);
    }
  }

  // Infinities and NaN are left out: JSON cannot express them, and a NaN would not equal itself
  // after the round trip. The remaining cases give four-decimal values from -100 to 100, both
  // zeros, small whole numbers scaled by 2^-70 to 2^69, powers of ten from 10^-30 to 10^29, and
  // whole numbers.
  double Float() {
    switch (Next() % 6) {
      case 0: {
        double v;
        do {
          const uint64_t bits = Next();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        return v;
      }
      case 1: return static_cast<double>(static_cast<int64_t>(Next() % 2000001) - 1000000) / 10000.0;
      case 2: return Chance(2) ? 0.0 : -0.0;
      case 3: return std::ldexp(static_cast<double>(Next() % 1000 + 1), static_cast<int>(Next() % 140) - 70);
      case 4: return std::pow(10.0, static_cast<double>(static_cast<int>(Next() % 60) - 30));
      default: return static_cast<double>(Next() % 100000);
    }
  }

  std::string Text() {
    // Each piece is valid UTF-8 by itself, so any joining of them is valid too and must come back
    // unchanged. They include characters the encoder escapes, characters it copies, and the two
    // letters that fold to s and k. The zero byte needs its explicit length.
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\t", "\n", "\x01", "\x1F", "\x7F", std::string("\0", 1),
        "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "din.",
        "\xC5\xBF", "\xE2\x84\xAA"};
    std::string s;
    const int n = static_cast<int>(Next() % 12);
    for (int i = 0; i < n; ++i) s += pieces[Next() % pieces.size()];
    return s;
  }

  JsonValue Any(int depth) {
    JsonValue v;
    // Objects and arrays are the last two choices, and beyond depth 3 they can no longer be drawn.
    // Together with at most four children per container, this ends the recursion and keeps the
    // records small.
    switch (Next() % (depth > 3 ? 4 : 6)) {
      // The untouched value has kind Absent, which is written as null and read back as Absent.
      case 0: break;
      case 1: v.kind = JsonValue::Kind::Bool; v.boolean = Chance(2); break;
      case 2: v.kind = JsonValue::Kind::Number; v.number = Float(); break;
      case 3: v.kind = JsonValue::Kind::Text; v.text = Text(); break;
      case 4: {
        v.kind = JsonValue::Kind::Object;
        // At most four members, so the appended index is a single digit and the last character
        // alone tells the names apart.
        const int n = static_cast<int>(Next() % 5);
        for (int i = 0; i < n; ++i) {
          std::string name = Text() + std::to_string(i);  // distinct names: a repeated name would merge
          v.members.emplace_back(std::move(name), Any(depth + 1));
        }
        break;
      }
      default: {
        v.kind = JsonValue::Kind::Array;
        const int n = static_cast<int>(Next() % 5);
        for (int i = 0; i < n; ++i) v.items.push_back(Any(depth + 1));
      }
    }
    return v;
  }

  // A field not assigned here would stay at its default in each record, and the round trip would
  // not notice an error in it, so new fields belong in this list.
  FlespiData Record() {
    FlespiData d;
    d.Din = Integer();
    d.Dout = Integer();
    d.Peer = Text();
    d.Ident = Text();
    d.GsmLac = Integer();
    d.GsmMcc = Integer();
    d.GsmMnc = Integer();
    d.Timestamp = Integer();
    d.ChannelID = Integer();
    d.GsmCellID = Integer();
    d.ProtocolID = Integer();
    d.ReportCode = Text();
    d.PositionHdop = Float();
    d.RecordSeqnum = Integer();
    d.ReportReason = Integer();
    d.TimestampKey = Float();
    d.VehicleState = Text();
    d.PositionSpeed = Float();
    d.MovementStatus = Chance(2);
    d.VehicleMileage = Float();
    d.DeviceSelfName = Text();
    d.ProtocolVersion = Text();
    d.ServerTimestamp = Float();
    d.PositionAltitude = Float();
    d.PositionLatitude = Float();
    d.PositionDirection = Float();
    d.PositionLongitude = Float();
    d.PositionTimestamp = Integer();
    d.BackupBatteryLevel = Integer();
    d.EngineIgnitionStatus = Any(0);
    d.MessageBufferedStatus = Chance(2);
    d.ExternalPowerSourceVoltage = Float();
    d.OnewireSensorTemperature1 = Text();
    return d;
  }
};

TEST(FlespiDataRoundTrip, RandomRecordsSurviveEncodingAndDecoding) {
  RecordGenerator gen{std::mt19937_64{20240611}};
  for (int i = 0; i < 3000; ++i) {
    const FlespiData original = gen.Record();
    const std::string encoded = EncodeFlespiData(original);
    FlespiData decoded;
    ASSERT_EQ(DecodeFlespiData(encoded, decoded), "") << encoded;
    EXPECT_EQ(decoded, original) << encoded;
    // Comparing the texts as well catches what == on doubles cannot see, such as a zero that lost
    // its sign. The members of an ignition object may change order, since they are written sorted
    // and compared as a dictionary.
    EXPECT_EQ(EncodeFlespiData(decoded), encoded);
  }
}

TEST(FlespiDataRoundTrip, InvalidBytesSettleAfterOneDecoding) {
  RecordGenerator gen{std::mt19937_64{7}};
  for (int i = 0; i < 500; ++i) {
    FlespiData original = gen.Record();
    for (int k = 0; k < 4; ++k) {
      // Inserts a byte from 0x80 to 0xFF at any position, the end included; the + 1 also avoids a
      // division by zero when the text is empty. The byte may stand alone or split a valid
      // character in two.
      original.Peer.insert(gen.Next() % (original.Peer.size() + 1), 1, static_cast<char>(0x80 + gen.Next() % 0x80));
    }
    const std::string first = EncodeFlespiData(original);
    FlespiData once;
    ASSERT_EQ(DecodeFlespiData(first, once), "") << first;
    const std::string second = EncodeFlespiData(once);
    FlespiData twice;
    ASSERT_EQ(DecodeFlespiData(second, twice), "") << second;
    EXPECT_EQ(twice, once);
    EXPECT_EQ(EncodeFlespiData(twice), second);
  }
}

}  // namespace
