package com.quelton.tavrilo;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.quelton.tavrilo.harness.PacketFile;
import com.quelton.tavrilo.harness.UpcallRecorder;
import com.quelton.tavrilo.harness.UpcallRecorder.Upcall;
import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * The host methods a host may declare besides the twelve: a host that
 * declares them gets both analytics paths' results, a host that declares none
 * (or declares them with other parameters) sees exactly what it saw before,
 * and the failed lookups leave no exception behind.
 */
public class OptionalUpcallsTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  static final double RATE = 64.0;
  static final PacketFile ON_WRIST = PacketFile.named("gen4_on_wrist");
  static final double SECONDS = 70.0;

  /** Declares every optional method. */
  public static class AnalyticsHost extends UpcallRecorder {
    public void didReceiveHeartRate(float bpm, int quality, double timestamp) {
      record("didReceiveHeartRate", bpm, quality, timestamp);
    }

    public void didReceiveRobustHeartRate(float bpm, float confidence, int status, double timestamp) {
      record("didReceiveRobustHeartRate", bpm, confidence, status, timestamp);
    }

    public void didReceiveRobustIbi(float ibi, int flags, double timestamp) {
      record("didReceiveRobustIbi", ibi, flags, timestamp);
    }

    public void didReceiveRobustSteps(int steps, float cadence, double timestamp) {
      record("didReceiveRobustSteps", steps, cadence, timestamp);
    }

    public void didReceiveRespiration(float rate, float quality, int reason, double timestamp) {
      record("didReceiveRespiration", rate, quality, reason, timestamp);
    }

    public void didReceiveSkinConductanceResponse(double onset, double peak, float amplitudeUs, int flag) {
      record("didReceiveSkinConductanceResponse", onset, peak, amplitudeUs, flag);
    }
  }

  /** Declares the skin conductance response method alone. */
  public static class SkinHost extends UpcallRecorder {
    public void didReceiveSkinConductanceResponse(double onset, double peak, float amplitudeUs, int flag) {
      record("didReceiveSkinConductanceResponse", onset, peak, amplitudeUs, flag);
    }
  }

  /** Methods of the optional names with other parameters: not the host's opt-in. */
  public static class MisdeclaredHost extends UpcallRecorder {
    public void didReceiveHeartRate(double bpm) {
      record("didReceiveHeartRate", bpm);
    }

    public void didReceiveRobustIbi(float ibi, double timestamp) {
      record("didReceiveRobustIbi", ibi, timestamp);
    }
  }

  static final Set<String> OPTIONAL = Set.of("didReceiveHeartRate", "didReceiveRobustHeartRate",
      "didReceiveRobustIbi", "didReceiveRobustSteps", "didReceiveRespiration", "didReceiveSkinConductanceResponse");

  /** Arguments that are times (wall-clock dated, so they differ between runs). */
  static final Map<String, Set<Integer>> TIME_ARGS = Map.ofEntries(
      Map.entry("didReceiveBVP", Set.of(1)), Map.entry("didReceiveGSR", Set.of(1)),
      Map.entry("didReceiveAcceleration", Set.of(3)), Map.entry("didReceiveTemperature", Set.of(1)),
      Map.entry("didReceiveTag", Set.of(0)), Map.entry("didReceiveBatteryLevel", Set.of(1)),
      Map.entry("didReceiveIBI", Set.of(1)), Map.entry("didReceiveMET", Set.of(3)),
      Map.entry("didReceiveStep", Set.of(1)));

  /** One run of the simulator's wearer at rest, the band on the wrist from its first second. */
  UpcallRecorder run(UpcallRecorder host, String name) throws IOException {
    return run(host, name, ON_WRIST);
  }

  UpcallRecorder run(UpcallRecorder host, String name, PacketFile packets) throws IOException {
    File logs = temp.newFolder(name);
    TavriloCWrapper w = new TavriloCWrapper();
    w.init(host, host);
    w.setSampleRate(RATE);
    w.setDeviceInfo("084D03", 4, 1, 2, 3, 4, 5, 318, 99);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), name, System.currentTimeMillis() / 1000.0);
    packets.emit(w::handlePacket);
    w.closeFiles();
    return host;
  }

  /** The twelve methods' upcalls in order, without their times. */
  static List<String> standardUpcalls(UpcallRecorder host) {
    List<String> out = new ArrayList<>();
    for (Upcall u : host.all()) {
      if (OPTIONAL.contains(u.method)) continue;
      Set<Integer> times = TIME_ARGS.getOrDefault(u.method, Set.of());
      StringBuilder b = new StringBuilder(u.method);
      for (int i = 0; i < u.args.length; i++) {
        if (!times.contains(i)) b.append(' ').append(u.args[i]);
      }
      out.add(b.toString());
    }
    return out;
  }

  static double median(List<Double> values) {
    double[] v = values.stream().mapToDouble(Double::doubleValue).sorted().toArray();
    return v[v.length / 2];
  }

  @Test
  public void hostsWithoutTheOptionalMethodsSeeWhatTheySawBefore() throws IOException {
    List<String> plain = standardUpcalls(run(new UpcallRecorder(), "plain"));
    UpcallRecorder misdeclared = run(new MisdeclaredHost(), "misdeclared");
    UpcallRecorder analytics = run(new AnalyticsHost(), "analytics");

    assertTrue(plain.size() > 1000);
    assertTrue(misdeclared.of("didReceiveHeartRate").isEmpty());
    assertTrue(misdeclared.of("didReceiveRobustIbi").isEmpty());
    assertEquals(plain, standardUpcalls(misdeclared));
    // Switching the robust path on changes nothing the twelve methods receive.
    assertEquals(plain, standardUpcalls(analytics));
  }

  @Test
  public void aHostThatDeclaresThemGetsBothAnalyticsPaths() throws IOException {
    UpcallRecorder host = run(new AnalyticsHost(), "analytics");
    List<Upcall> bvp = host.of("didReceiveBVP");
    double firstBvp = bvp.get(0).arg(1);
    double lastBvp = bvp.get(bvp.size() - 1).arg(1);

    // The default estimator: the heart's rate over its last window once it has settled.
    List<Upcall> hr = host.of("didReceiveHeartRate");
    assertFalse("no heart rate reached the host", hr.isEmpty());
    for (Upcall u : hr) {
      assertTrue(u.arg(2) >= firstBvp && u.arg(2) <= lastBvp);
      assertEquals(u.arg(1), Math.rint(u.arg(1)), 0.0);
    }
    assertEquals(ON_WRIST.meanOf("hr", SECONDS - 10, SECONDS), hr.get(hr.size() - 1).arg(0), 3.0);

    // Robust heart rate: one report every 2 s, most with an estimate of the heart's.
    List<Upcall> robust = host.of("didReceiveRobustHeartRate");
    assertTrue("robust reports: " + robust.size(), robust.size() >= (SECONDS - 10) / 2);
    List<Double> estimates = new ArrayList<>();
    for (int i = 0; i < robust.size(); i++) {
      Upcall u = robust.get(i);
      if (i > 0) assertEquals(2.0, u.arg(3) - robust.get(i - 1).arg(3), 1e-3);
      assertTrue(u.arg(1) >= 0.0 && u.arg(1) <= 1.0);
      int status = (int) u.arg(2);
      assertTrue("status " + status, status >= 0 && status <= 4);
      assertEquals("status " + status + " with " + u.arg(0), status == 0, !Double.isNaN(u.arg(0)));
      if (status == 0) estimates.add(u.arg(0));
    }
    assertTrue("robust estimates: " + estimates.size(), estimates.size() >= robust.size() / 2);
    List<Double> heart = new ArrayList<>();
    for (PacketFile.Timed t : ON_WRIST.truth("hr")) if (t.time > 10) heart.add(t.value);
    assertEquals(median(heart), median(estimates), 2.0);

    // Robust intervals, each dated at its closing beat: where no beat was
    // added or removed, the time from the previous one is the interval.
    // (How many beats the detector finds in this wave is its own tests'
    // business; it finds a third of them here.)
    List<Upcall> ibi = host.of("didReceiveRobustIbi");
    assertTrue("robust intervals: " + ibi.size(), ibi.size() >= 15);
    for (int i = 0; i < ibi.size(); i++) {
      Upcall u = ibi.get(i);
      int flags = (int) u.arg(1);
      assertTrue("flags " + flags, flags >= 0 && flags < 64);
      assertTrue("interval " + u.arg(0), u.arg(0) > 0.3 && u.arg(0) < 6.0);
      assertTrue(u.arg(2) > firstBvp && u.arg(2) <= lastBvp + 1e-6);
      if (i > 0 && (flags & (2 | 4 | 8)) == 0) {
        assertEquals("interval " + i, u.arg(0), u.arg(2) - ibi.get(i - 1).arg(2), 1.0 / RATE);
      }
    }

    // Robust steps: a report every 2 s with a count and a cadence, and a last,
    // shorter one when closeFiles ends the stream.
    List<Upcall> steps = host.of("didReceiveRobustSteps");
    assertTrue("step reports: " + steps.size(), steps.size() >= (SECONDS - 10) / 2);
    for (int i = 1; i < steps.size(); i++) {
      Upcall u = steps.get(i);
      double gap = u.arg(2) - steps.get(i - 1).arg(2);
      if (i + 1 < steps.size()) {
        assertEquals(2.0, gap, 1e-3);
      } else {
        assertTrue("last report after " + gap, gap > 0 && gap <= 2.0 + 1e-3);
      }
      assertTrue(u.arg(0) >= 0 && u.arg(1) >= 0 && Double.isFinite(u.arg(1)));
    }

    // Breathing: a window every 5 s once 32 s (and the quality index's
    // delay) have passed; a rate only with reason 0, never a stale one.
    List<Upcall> breathing = host.of("didReceiveRespiration");
    assertTrue("breathing reports: " + breathing.size(), breathing.size() >= (SECONDS - 40) / 5);
    for (int i = 0; i < breathing.size(); i++) {
      Upcall u = breathing.get(i);
      int reason = (int) u.arg(2);
      assertTrue("reason " + reason, reason >= 0 && reason <= 7);
      assertEquals("rate " + u.arg(0) + " with reason " + reason, reason == 0, Double.isFinite(u.arg(0)));
      if (reason == 0) assertTrue(u.arg(0) >= 4 && u.arg(0) <= 60 && u.arg(1) > 0 && u.arg(1) <= 1);
      assertTrue(u.arg(3) > firstBvp && u.arg(3) <= lastBvp + 1e-6);
      if (i > 0) assertEquals(5.0, u.arg(3) - breathing.get(i - 1).arg(3), 1e-3);
    }
  }

  /**
   * The skin conductance responses: a host that declares their method gets
   * each response once, in onset order, within the run, with its flag; and
   * the responses of 0.05 uS or more that the simulated wearer made are
   * among them (onset within 1 s). The other upcalls stay as they were.
   */
  @Test
  public void aHostThatDeclaresTheResponseMethodGetsTheSkinConductanceResponses() throws IOException {
    PacketFile skin = PacketFile.named("gen4_skin_responses");
    UpcallRecorder plain = run(new UpcallRecorder(), "skin_plain", skin);
    UpcallRecorder host = run(new SkinHost(), "skin", skin);
    assertEquals(standardUpcalls(plain), standardUpcalls(host));

    List<Upcall> gsr = host.of("didReceiveGSR");
    double first = gsr.get(0).arg(1), last = gsr.get(gsr.size() - 1).arg(1);
    List<Upcall> scrs = host.of("didReceiveSkinConductanceResponse");
    for (int i = 0; i < scrs.size(); i++) {
      Upcall u = scrs.get(i);
      assertTrue(u.toString(), u.arg(0) >= first - 1 && u.arg(0) <= u.arg(1) && u.arg(1) <= last + 5);
      assertTrue(u.toString(), u.arg(1) - u.arg(0) <= 4.0 && u.arg(2) >= 0.01 && Float.isFinite((float) u.arg(2)));
      assertTrue(u.toString(), u.arg(3) == 0 || u.arg(3) == 1);
      if (i > 0) assertTrue(u.toString(), u.arg(0) >= scrs.get(i - 1).arg(0));
    }
    int truth = 0, found = 0;
    for (PacketFile.Timed t : skin.truth("scr")) {
      if (t.value < 0.05) continue;
      ++truth;
      for (Upcall u : scrs) {
        if (Math.abs(u.arg(0) - first - t.time) <= 1.0) {
          ++found;
          break;
        }
      }
    }
    assertTrue("responses of 0.05 uS or more: " + truth, truth >= 5);
    assertTrue(found + " of " + truth + " found", found >= truth * 8 / 10);
  }

  /** Calls every entry point from inside each upcall while closeFiles runs. */
  public static class MeddlingHost extends AnalyticsHost {
    TavriloCWrapper wrapper;
    File base;
    volatile boolean meddling;
    final Set<String> meddledFrom = new java.util.HashSet<>();

    @Override
    protected void upcalled(String method) {
      if (!meddling) return;
      meddledFrom.add(method);
      wrapper.beforeStreamingStarts(base.getPath());
      wrapper.afterStreamingStarts("run", base.getPath(), "again", 1.7e9);
      wrapper.init(this, this);
      wrapper.resetCounters();
      wrapper.handlePacket(new byte[21], PacketFile.BVP);
      wrapper.closeFiles();
      wrapper.chunkZipFile(new File(base, "none").getPath(), 4, base.getPath(), "none");
    }
  }

  /** Per host method, how many upcalls it received. */
  static Map<String, Integer> counts(UpcallRecorder host) {
    Map<String, Integer> out = new java.util.TreeMap<>();
    for (Upcall u : host.all()) out.merge(u.method, 1, Integer::sum);
    return out;
  }

  @Test
  public void entryPointsCalledFromEveryUpcallDuringCloseFilesAreIgnored() throws IOException {
    UpcallRecorder plain = run(new AnalyticsHost(), "undisturbed");

    MeddlingHost host = new MeddlingHost();
    File logs = temp.newFolder("meddled");
    host.base = logs;
    TavriloCWrapper w = new TavriloCWrapper();
    host.wrapper = w;
    w.init(host, host);
    w.setSampleRate(RATE);
    w.setDeviceInfo("084D03", 4, 1, 2, 3, 4, 5, 318, 99);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "meddled", System.currentTimeMillis() / 1000.0);
    ON_WRIST.emit(w::handlePacket);
    host.meddling = true;
    w.closeFiles();
    host.meddling = false;

    assertTrue("upcalls during closeFiles: " + host.meddledFrom,
        host.meddledFrom.contains("didReceiveRobustSteps"));
    assertEquals(counts(plain), counts(host));
    assertFalse(new File(logs, "084D03_again.log").exists());
    // The run is still the host's: a packet after closeFiles is decoded as before.
    int before = host.of("didReceiveBVP").size();
    w.handlePacket(ON_WRIST.nth(PacketFile.BVP, 0), PacketFile.BVP);
    assertTrue(host.of("didReceiveBVP").size() > before);
  }
}
