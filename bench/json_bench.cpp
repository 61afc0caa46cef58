// Cost of the message record's JSON work per queue row: decoding a realistic flespi message of about 1 KB
// (the record's keys plus the others a tracker sends, some nested) and writing the record back, as the
// batch worker and the history writer do; and the event lookup's generic decoding of the same text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "modelos/flespi_data.hpp"
#include "modelos/json_value.hpp"

namespace {

// Adjacent raw literals are joined with nothing between them, so the comma separating two members
// has to sit inside one of the pieces. An edit that breaks the JSON stops only DecodeAndReencode
// with an error; the other two benchmarks discard the decoder's failure text and would go on
// timing a failed decode.
constexpr const char* kMessage =
    R"({"ident":"352093081234567","peer":"186.10.23.45:34567","device.self.name":"Camion 12 Ruta Norte",)"
    R"("protocol.id":14,"protocol.version":"2.1","channel.id":1183,"timestamp":1718000000,)"
    R"("server.timestamp":1718000001.234567,"timestamp.key":1718000000.5,"position.timestamp":1717999998,)"
    R"("position.latitude":-33.456912,"position.longitude":-70.648271,"position.altitude":567.5,)"
    R"("position.speed":72.4,"position.direction":183.25,"position.hdop":0.9,"position.satellites":11,)"
    R"("position.valid":true,"gsm.lac":13201,"gsm.mcc":730,"gsm.mnc":1,"gsm.cellid":98231,)"
    R"("gsm.signal.level":78,"record.seqnum":4412399,"report.code":"GTFRI","report.reason":3,)"
    R"("vehicle.state":"moving","vehicle.mileage":183726.4,"movement.status":true,)"
    R"("engine.ignition.status":true,"message.buffered.status":false,"external.powersource.voltage":13.8,)"
    R"("backup.battery.level":97,"onewire_sensor_temperature_1":"4.5","din":5,"dout":0,"din.1":true,)"
    R"("din.2":false,"dout.1":false,"can.engine.rpm":1850,"can.fuel.level":63.5,"can.vehicle.speed":72,)"
    R"("can.engine.temperature":88,"can.total.fuel.consumed":48211.5,"io.analog.1":0.123,)"
    R"("sensor.fuel":{"percent":63.5,"liters":221.2},"battery.voltage":4.09,"device.temperature":41,)"
    R"("gnss.type":"gps+glonass","tags":["fleet-a","zona-centro"],"driver.id":"A1B2C3D4",)"
    R"("ble.sensors":[{"mac":"AA:BB:CC:DD:EE:FF","temp":3.9},{"mac":"11:22:33:44:55:66","temp":4.2}],)"
    R"("overspeeding.status":false})";

void DecodeAndReencode(benchmark::State& state) {
  const std::string message = kMessage;
  for (auto _ : state) {
    // A new record each pass keeps its construction and destruction in the timing, and no string
    // capacity carries over from the pass before.
    modelos::FlespiData data;
    const std::string failure = modelos::DecodeFlespiData(message, data);
    // An empty string means success. SkipWithError only marks the run as failed, so the loop still
    // has to be left explicitly.
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    std::string encoded = modelos::EncodeFlespiData(data);
    benchmark::DoNotOptimize(encoded.data());
  }
  // Throughput counts the input text only, not the encoded output: 1000 passes over a 1200-byte
  // message would count as 1,200,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
  state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(DecodeAndReencode)->Repetitions(5)->ReportAggregatesOnly(true);

// Decodes as DecodeAndReencode does but writes nothing back, so the gap between their times
// approximates the cost of encoding.
void DecodeOnly(benchmark::State& state) {
  const std::string message = kMessage;
  for (auto _ : state) {
    modelos::FlespiData data;
    benchmark::DoNotOptimize(modelos::DecodeFlespiData(message, data));
    benchmark::DoNotOptimize(data.RecordSeqnum);
  }
}
BENCHMARK(DecodeOnly)->Repetitions(5)->ReportAggregatesOnly(true);

// The member list starts empty in each pass, so its growth and the freeing of its values are timed
// along with the parsing.
void GenericDictionary(benchmark::State& state) {
  const std::string message = kMessage;
  for (auto _ : state) {
    std::vector<std::pair<std::string, modelos::JsonValue>> members;
    benchmark::DoNotOptimize(modelos::DecodeJsonObject(message, members));
    benchmark::DoNotOptimize(members.data());
  }
}
BENCHMARK(GenericDictionary)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
