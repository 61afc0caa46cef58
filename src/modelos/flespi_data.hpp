// One flespi telematics message as the service understands it: 33 values read from flat JSON keys
// ("position.speed" is one key, not a nesting), decoded strictly and re-encoded byte for byte the same
// way every time. This file owns the record's fields and their order; it knows nothing of databases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modelos/json_value.hpp"

namespace modelos {

struct FlespiData {
  int64_t Din = 0;                          // din
  int64_t Dout = 0;                         // dout
  std::string Peer;                         // peer
  std::string Ident;                        // ident
  int64_t GsmLac = 0;                       // gsm.lac
  int64_t GsmMcc = 0;                       // gsm.mcc
  int64_t GsmMnc = 0;                       // gsm.mnc
  int64_t Timestamp = 0;                    // timestamp
  int64_t ChannelID = 0;                    // channel.id
  int64_t GsmCellID = 0;                    // gsm.cellid
  int64_t ProtocolID = 0;                   // protocol.id
  std::string ReportCode;                   // report.code
  double PositionHdop = 0;                  // position.hdop
  int64_t RecordSeqnum = 0;                 // record.seqnum
  int64_t ReportReason = 0;                 // report.reason
  double TimestampKey = 0;                  // timestamp.key
  std::string VehicleState;                 // vehicle.state
  double PositionSpeed = 0;                 // position.speed
  bool MovementStatus = false;              // movement.status
  double VehicleMileage = 0;                // vehicle.mileage
  std::string DeviceSelfName;               // device.self.name
  std::string ProtocolVersion;              // protocol.version
  double ServerTimestamp = 0;               // server.timestamp
  double PositionAltitude = 0;              // position.altitude
  double PositionLatitude = 0;              // position.latitude
  double PositionDirection = 0;             // position.direction
  double PositionLongitude = 0;             // position.longitude
  int64_t PositionTimestamp = 0;            // position.timestamp
  int64_t BackupBatteryLevel = 0;           // backup.battery.level
  JsonValue EngineIgnitionStatus;           // engine.ignition.status (any JSON value)
  bool MessageBufferedStatus = false;       // message.buffered.status
  double ExternalPowerSourceVoltage = 0;    // external.powersource.voltage
  std::string OnewireSensorTemperature1;    // onewire_sensor_temperature_1

  bool operator==(const FlespiData&) const = default;
};

// A digital input of a message: a top-level member whose name is "din." followed by at least one more
// character, exactly as written after escapes, with a boolean value.
struct EntradaDigital {
  std::string nombre;
  bool valor = false;

  bool operator==(const EntradaDigital&) const = default;
};

// Decodes one queue message into `out` (which should start all-zero). Returns the failure's description
// (what was wrong and where), or empty text when the record is accepted. A text of more than
// kMaxJsonValues values is refused.
std::string DecodeFlespiData(std::string_view json, FlespiData& out);
// The same, also giving the message's digital inputs in the order their names first appear; a repeated
// name keeps its last value, and is an input only when that value is a boolean. They are read in the same
// pass: nothing else needs to decode the message again. The inputs are what the message's generic decoding
// (a dictionary of its members, every number a double) holds, so when that decoding would fail (a number
// beyond the largest finite double in a member the record does not hold) there are none to give: nullopt.
std::string DecodeFlespiData(std::string_view json, FlespiData& out,
                             std::optional<std::vector<EntradaDigital>>& entradas);

// DecodeFlespiData's verdict without building the record: the same failure text (or none), and the ident
// the record would hold. Costs no memory beyond the texts of the scalar members.
std::string CheckFlespiData(std::string_view json, std::string& ident);

// The record's JSON form: all 33 members in field order, no whitespace.
std::string EncodeFlespiData(const FlespiData& data);
void AppendFlespiData(std::string& out, const FlespiData& data);

}  // namespace modelos
