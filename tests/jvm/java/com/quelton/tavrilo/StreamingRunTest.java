package com.quelton.tavrilo;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.quelton.tavrilo.harness.PacketFile;
import com.quelton.tavrilo.harness.UpcallRecorder;
import com.quelton.tavrilo.harness.UpcallRecorder.Upcall;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** A host-driven streaming run of a generation-4 wristband, from Java. */
public class StreamingRunTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  static final double RATE = 64.0;
  static final int TEMPERATURE_RAW = 15657; // 15657 * 0.02 - 273.15 = 39.99 degC, the recordings' skin

  /** Sends a recording's packets in arrival order, leaving out its battery packets. */
  static void emitWithoutBattery(PacketFile recording, PacketFile.Sink sink) {
    recording.emit((packet, index) -> {
      if (index != PacketFile.BATTERY) sink.packet(packet, index);
    });
  }

  /** Packets of one characteristic in a recording. */
  static int count(PacketFile recording, int characteristic) {
    int n = 0;
    for (int k = 0; k < recording.size(); k++) n += recording.index(k) == characteristic ? 1 : 0;
    return n;
  }

  static final Map<Integer, Set<String>> ALLOWED = UpcallRecorder.MADE_BY_PACKET;

  /** One host session: the wrapper, the recorder and every packet handed in. */
  static final class Session {
    final TavriloCWrapper wrapper = new TavriloCWrapper();
    final UpcallRecorder recorder = new UpcallRecorder();
    final List<byte[]> logged = new ArrayList<>();
    final List<int[]> accSent = new ArrayList<>();
    double firstPacketTime = Double.NaN;

    void send(byte[] packet, int index) {
      if (Double.isNaN(firstPacketTime)) firstPacketTime = System.currentTimeMillis() / 1000.0;
      int before = recorder.all().size();
      wrapper.handlePacket(packet, index);
      List<Upcall> produced = recorder.all().subList(before, recorder.all().size());
      for (Upcall u : produced) {
        assertTrue(u.method + " during a packet of kind " + index, ALLOWED.get(index).contains(u.method));
      }
      int offset = index == PacketFile.TAG ? 1 : 0;
      logged.add(Arrays.copyOfRange(packet, offset, offset + 21));
      if (index == PacketFile.ACC) {
        for (int i = 0; i < 6; i++) accSent.add(new int[] {packet[1 + 3 * i], packet[2 + 3 * i], packet[3 + 3 * i]});
      }
    }
  }

  static List<Path> filesUnder(Path root) throws IOException {
    try (Stream<Path> s = Files.walk(root)) {
      return s.filter(Files::isRegularFile).collect(Collectors.toList());
    }
  }

  static void assertSteps(List<Upcall> calls, int timeArg, double step, String what) {
    for (int i = 1; i < calls.size(); i++) {
      assertEquals(what + " step at " + i, step, calls.get(i).arg(timeArg) - calls.get(i - 1).arg(timeArg), 1e-6);
    }
  }

  @Test
  public void aFullRunReachesTheHostWithValuesTimesAndOrder() throws IOException {
    File base = temp.newFolder("base");
    File logs = temp.newFolder("logs");
    Session s = new Session();
    TavriloCWrapper w = s.wrapper;
    w.init(s.recorder, s.recorder);
    w.setSampleRate(RATE);
    w.setDeviceInfo("084D03", 4, 1, 2, 3, 4, 5, 318, 99);
    w.beforeStreamingStarts(base.getPath());
    double wallBefore = System.currentTimeMillis() / 1000.0;
    w.afterStreamingStarts("run1", logs.getPath(), "first", wallBefore);

    // A walk at a paced 72 per minute (the recording's tag press at 10 s);
    // the battery readings come from a five-minute recording on a battery
    // held at 0.51, its first packet before the walk and its second after.
    PacketFile walk = PacketFile.named("gen4_bench_walk");
    PacketFile battery = PacketFile.named("gen4_battery_half");

    // A tag before the first BVP sample has no time yet.
    s.send(walk.nth(PacketFile.TAG, 0), PacketFile.TAG);
    s.send(battery.nth(PacketFile.BATTERY, 0), PacketFile.BATTERY);
    emitWithoutBattery(walk, s::send);
    s.send(battery.nth(PacketFile.BATTERY, 1), PacketFile.BATTERY);
    double wallAfter = System.currentTimeMillis() / 1000.0;
    w.closeFiles();

    List<Upcall> all = s.recorder.all();
    // Samples sent: BVP, acceleration, EDA, temperature.
    long[] sent = {11L * count(walk, PacketFile.BVP), 6L * count(walk, PacketFile.ACC),
        walk.truth("conductance").size(), walk.truth("temperature").size()};

    // BVP: 11 a packet, 1/64 s apart, the first dated 10 periods before the clock.
    List<Upcall> bvp = s.recorder.of("didReceiveBVP");
    assertEquals(sent[0], bvp.size());
    assertSteps(bvp, 1, 1.0 / 64, "BVP");
    assertTrue(bvp.get(0).arg(1) >= s.firstPacketTime - 10.0 / 64 - 0.01);
    assertTrue(bvp.get(0).arg(1) <= wallAfter);
    for (Upcall u : bvp) assertTrue(Double.isFinite(u.arg(0)));

    // Acceleration: the components as sent, 1/32 s apart.
    List<Upcall> acc = s.recorder.of("didReceiveAcceleration");
    assertEquals(s.accSent.size(), acc.size());
    for (int i = 0; i < acc.size(); i++) {
      int[] e = s.accSent.get(i);
      assertArrayEquals("acceleration " + i, new double[] {e[0], e[1], e[2]},
          Arrays.copyOf(acc.get(i).args, 3), 0.0);
    }
    assertSteps(acc, 3, 2.0 / 64, "acceleration");
    assertEquals(s.firstPacketTime - 6 * 2.0 / 64, acc.get(0).arg(3), 1.0);

    // Temperature: 39.99 degC, 0.25 s apart.
    List<Upcall> temperature = s.recorder.of("didReceiveTemperature");
    assertEquals(sent[3], temperature.size());
    for (Upcall u : temperature) assertEquals((float) (TEMPERATURE_RAW * 0.02 - 273.15), (float) u.arg(0), 0.0f);
    assertSteps(temperature, 1, 0.25, "temperature");

    // EDA at 4 Hz (version5 is not 2), first sample 1.5 s before the clock.
    List<Upcall> gsr = s.recorder.of("didReceiveGSR");
    assertEquals(sent[2], gsr.size());
    assertSteps(gsr, 1, 0.25, "EDA");
    assertEquals(s.firstPacketTime - 1.5, gsr.get(0).arg(1), 1.0);

    // On-wrist: one change per crossing of 0.015, right after the EDA upcall
    // that crossed it; here on, then off.
    int state = 0;
    List<Integer> changes = new ArrayList<>();
    for (int i = 0; i < all.size(); i++) {
      Upcall u = all.get(i);
      if (u.method.equals("didUpdateOnWristStatus")) changes.add((int) u.arg(0));
      if (!u.method.equals("didReceiveGSR")) continue;
      float g = (float) u.arg(0);
      int next = state == 0 && g >= 0.015f ? 1 : state == 1 && g < 0.015f ? 0 : state;
      boolean announced = i + 1 < all.size() && all.get(i + 1).method.equals("didUpdateOnWristStatus");
      assertEquals("on-wrist upcall after EDA " + g, next != state, announced);
      if (announced) assertEquals(next, (int) all.get(i + 1).arg(0));
      state = next;
    }
    assertEquals(List.of(1, 0), changes);

    // Battery: device manager first, then the delegate, with the same level;
    // the first packet after a reset carries one reading, the next fourteen.
    List<Upcall> levels = s.recorder.of("didReceiveBatteryLevel");
    assertEquals(15, levels.size());
    assertEquals(15, s.recorder.of("updateBattery").size());
    for (int i = 0; i < all.size(); i++) {
      if (!all.get(i).method.equals("updateBattery")) continue;
      assertEquals("didReceiveBatteryLevel", all.get(i + 1).method);
      assertEquals(0.51f, (float) all.get(i).arg(0), 0.0f);
      assertEquals(all.get(i).arg(0), all.get(i + 1).arg(0), 0.0);
    }
    assertEquals(wallBefore, levels.get(0).arg(1), 1.0);
    assertSteps(levels, 1, 1280.0 / 64, "battery");

    // Tags: nothing before the first BVP sample; afterwards the BVP clock.
    List<Upcall> tags = s.recorder.of("didReceiveTag");
    assertEquals(1, tags.size());
    int tagAt = all.indexOf(tags.get(0));
    Upcall lastBvp = null;
    for (int i = 0; i < tagAt; i++) if (all.get(i).method.equals("didReceiveBVP")) lastBvp = all.get(i);
    assertEquals(lastBvp.arg(1), tags.get(0).arg(0), 0.0);

    // Beats: plausible intervals for 72 per minute, the run start 0.0 last.
    List<Upcall> ibi = s.recorder.of("didReceiveIBI");
    assertFalse("no inter-beat interval reached the host", ibi.isEmpty());
    for (Upcall u : ibi) {
      assertEquals(60.0 / 72.0, u.arg(0), 0.1);
      assertEquals(0.0, u.arg(3), 0.0);
      assertTrue(u.arg(1) > wallBefore - 60 && u.arg(1) < wallAfter + 120);
    }

    // Steps of the arm swing, in time order.
    List<Upcall> steps = s.recorder.of("didReceiveStep");
    assertFalse("no step reached the host", steps.isEmpty());
    for (int i = 1; i < steps.size(); i++) assertTrue(steps.get(i).arg(1) >= steps.get(i - 1).arg(1));

    // MET: one report after a minute of EDA time, dated by the EDA sample that
    // ended the minute, with the mean (first) temperature and 60 s.
    List<Upcall> met = s.recorder.of("didReceiveMET");
    assertEquals(1, met.size());
    Upcall m = met.get(0);
    assertTrue(m.arg(0) >= 1.05 - 1e-6);
    assertEquals(60.0, m.arg(4), 0.0);
    assertEquals((float) (TEMPERATURE_RAW * 0.02 - 273.15), (float) m.arg(2), 0.001f);
    Upcall afterMet = all.get(all.indexOf(m) + 1);
    assertEquals("didReceiveGSR", afterMet.method);
    assertEquals((float) afterMet.arg(1), (float) m.arg(3), 0.0f);
    assertEquals(gsr.get(0).arg(1) + 60.0, afterMet.arg(1), 0.25 + 1e-6);
    assertTrue(m.arg(1) >= 0);

    // The run's only file is the raw log: the run header, then every packet.
    Path log = logs.toPath().resolve("084D03_first.log");
    assertEquals(List.of(log), filesUnder(temp.getRoot().toPath()));
    byte[] content = Files.readAllBytes(log);
    assertEquals(21 * (1 + s.logged.size()), content.length);
    assertArrayEquals(new byte[] {0x34, 0, 0, 0, 0, 0x08, 0x4D, 0x03, 0, 0, 0, 0, 0, 4, 2, 3, 4, 5, 0x3E, 0x01, 7},
        Arrays.copyOfRange(content, 0, 21));
    for (int k = 0; k < s.logged.size(); k++) {
      assertArrayEquals("record " + (k + 1), s.logged.get(k), Arrays.copyOfRange(content, 21 * (k + 1), 21 * (k + 2)));
    }
  }

  @Test
  public void aSecondInitReroutesEveryUpcall() throws IOException {
    File logs = temp.newFolder("logs");
    TavriloCWrapper w = new TavriloCWrapper();
    UpcallRecorder first = new UpcallRecorder();
    UpcallRecorder second = new UpcallRecorder();
    w.setSampleRate(RATE);
    w.setDeviceInfo("5E6D03", 4, 1, 2, 3, 4, 5, 6, 0);
    w.init(first, first);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("a", logs.getPath(), "a", 0);
    PacketFile offWrist = PacketFile.named("gen4_bench_off_wrist");
    emitWithoutBattery(offWrist, w::handlePacket);
    int firstCount = first.all().size();
    assertTrue(firstCount > 0);

    w.init(second, second);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("b", logs.getPath(), "b", 0);
    w.handlePacket(PacketFile.named("gen4_battery_full").nth(PacketFile.BATTERY, 0), PacketFile.BATTERY);
    emitWithoutBattery(offWrist, w::handlePacket);
    w.closeFiles();

    assertEquals(firstCount, first.all().size());
    Set<String> methods = second.all().stream().map(u -> u.method).collect(Collectors.toSet());
    assertEquals(Set.of("didReceiveBVP", "didReceiveGSR", "didReceiveAcceleration", "didReceiveTemperature",
        "updateBattery", "didReceiveBatteryLevel"), methods);
    // The new decoder starts its counters afresh: its first battery packet gives one reading.
    assertEquals(1, second.of("updateBattery").size());
    assertEquals(1.0f, (float) second.of("updateBattery").get(0).arg(0), 0.0f);
  }
}
