// Packets decoded per second for each packet type, and one packet logged.
// Every stream runs in sequence, so no gap filling is timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tavric/packets/packet_handler.h"
#include "tavric/recording/packet_saver.h"

namespace {

using Payload = std::array<uint8_t, TAVRIC_PACKET_PAYLOAD_SIZE>;

// Collects what the callbacks receive, so the decoded values have a visible use and the compiler
// cannot drop them.
struct Sink {
  int64_t sum = 0;
};
Sink *sink(void *u) { return static_cast<Sink *>(u); }

// The lambdas capture nothing, which lets them convert to plain function pointers; they reach the
// sink through userData. The sink must therefore outlive the handler's last callback.
void attach(PacketHandler *h, Sink *s) {
  h->userData = s;
  h->addSampleToBvp = [](void *u, int a, int b) { sink(u)->sum += a ^ b; };
  h->addSampleToGsr = [](void *u, uint16_t a, uint16_t b) { sink(u)->sum += a ^ b; };
  h->addSampleToAcc = [](void *u, int x, int y, int z) { sink(u)->sum += x + y + z; };
  h->addSampleToBattery = [](void *u, uint16_t r) { sink(u)->sum += r; };
  h->addSampleToSt = [](void *u, int r) { sink(u)->sum += r; };
  h->addSampleToTag = [](void *u, uint32_t w) { sink(u)->sum += w; };
  h->logErrorPacketFromDevice = [](void *u, const uint8_t *p) { sink(u)->sum += p[0]; };
}

// Pseudo-random payloads whose sequence numbers run 1, 2, ... modulus, 1, ...
std::vector<Payload> stream(unsigned count, int seqByte, unsigned modulus, bool sixBit) {
  std::vector<Payload> packets(count);
  uint32_t x = 0x12345678u;
  for (unsigned n = 0; n < count; ++n) {
    for (uint8_t &b : packets[n]) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of a generator modulo 2^32 repeat after short
      // periods. The fixed seed gives the same payloads on each run.
      b = static_cast<uint8_t>(x >> 24);
    }
    // Zero never appears: with modulus 63, packet 62 carries 63 and packet 63 carries 1.
    const uint8_t seq = static_cast<uint8_t>(n % modulus + 1);
    if (seqByte >= 0) {
      // In the six-bit form the top two bits keep their random value: 0xD7 with sequence 5 becomes
      // 0xC5. This needs a modulus of at most 63, or the number would spill into those bits.
      packets[n][seqByte] = sixBit ? static_cast<uint8_t>((packets[n][seqByte] & 0xC0) | seq) : seq;
    }
  }
  return packets;
}

// Builds the handler and its packets before the timed loop, which then replays them in a ring. A
// negative seqByte leaves the payloads without a sequence number.
void decode(benchmark::State &state, int generation, int index, int seqByte, unsigned modulus, bool sixBit,
            int version5 = 0, int version6 = 0) {
  PacketHandler *h = nullptr;
  PacketHandler_init(&h);
  Sink s;
  attach(h, &s);
  DeviceInfo info{};
  info.generation = generation;
  info.version2 = 2;
  info.version5 = version5;
  info.version6 = version6;
  PacketHandler_setDeviceInfo(h, &info);
  // A whole number of cycles keeps the ring in sequence where it restarts: with modulus 63 the
  // last of 252 packets carries 63 and the first carries 1.
  const std::vector<Payload> packets = stream(modulus * 4, seqByte, modulus, sixBit);
  size_t n = 0;
  for (auto _ : state) {
    PacketHandler_handlePacket(h, packets[n].data(), index);
    if (++n == packets.size()) n = 0;
  }
  benchmark::DoNotOptimize(s.sum);
  state.SetItemsProcessed(state.iterations());
  PacketHandler_dealloc(h);
}

void Cora_Bvp(benchmark::State &st) { decode(st, 4, 0, 19, 63, true); }
void Cora_Eda6Pair(benchmark::State &st) { decode(st, 4, 1, 19, 255, false); }
// Differs from Cora_Eda6Pair only in version5 and version6, so the two compare decoding paths for
// the same packet index.
void Cora_Eda16Hz(benchmark::State &st) { decode(st, 4, 1, 19, 255, false, 2, 318); }
void Cora_Acc(benchmark::State &st) { decode(st, 4, 2, 19, 255, false); }
// With no sequence byte, the modulus only sets the number of packets, here 1020.
void Cora_Temperature(benchmark::State &st) { decode(st, 4, 3, -1, 255, false); }
void Cora_Battery(benchmark::State &st) { decode(st, 4, 4, -1, 255, false); }
void Cora_Tag(benchmark::State &st) { decode(st, 4, 5, -1, 255, false); }
void Cora_Error(benchmark::State &st) { decode(st, 4, 6, -1, 255, false); }
void Brio_Bvp(benchmark::State &st) { decode(st, 3, 0, 19, 63, true); }
void Brio_Eda(benchmark::State &st) { decode(st, 3, 1, 19, 255, false); }
void Alba_Bvp(benchmark::State &st) { decode(st, 2, 0, 18, 255, false); }

BENCHMARK(Cora_Bvp);
BENCHMARK(Cora_Eda6Pair);
BENCHMARK(Cora_Eda16Hz);
BENCHMARK(Cora_Acc);
BENCHMARK(Cora_Temperature);
BENCHMARK(Cora_Battery);
BENCHMARK(Cora_Tag);
BENCHMARK(Cora_Error);
BENCHMARK(Brio_Bvp);
BENCHMARK(Brio_Eda);
BENCHMARK(Alba_Bvp);

// One record into the log; every 32nd call writes and flushes a block.
void PacketSaver_AddPacket(benchmark::State &state) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tavric-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  PacketSaver *saver = nullptr;
  PacketSaver_init(&saver, dir, "BENCH0", "run");
  std::array<uint8_t, TAVRIC_PACKET_RECORD_SIZE> record{};
  record[0] = 0x34;
  for (auto _ : state) {
    PacketSaver_addPacket(saver, record.data());
    // Wraps from 255 to 0, so consecutive records differ.
    ++record[1];
  }
  state.SetItemsProcessed(state.iterations());
  // Copied out because the saver is gone after the dealloc. The file is then unlinked first, as
  // rmdir removes only an empty folder.
  const std::string path = saver->path;
  PacketSaver_dealloc(saver);
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(PacketSaver_AddPacket);

}  // namespace

BENCHMARK_MAIN();
