package com.quelton.tavrilo;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.quelton.tavrilo.harness.FailingHost;
import com.quelton.tavrilo.harness.PacketFile;
import com.quelton.tavrilo.harness.UpcallRecorder;
import com.quelton.tavrilo.harness.UpcallRecorder.Upcall;
import java.io.File;
import java.io.IOException;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.Function;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * A host handler that throws, in every upcall the library makes: the throwable
 * reaches the host from the handlePacket that caused it, no second upcall is
 * made into the pending exception, the native side keeps processing, and
 * upcalls of other packets are not disturbed.
 */
public class UpcallExceptionsTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  static final Map<Integer, Set<String>> MADE_BY = UpcallRecorder.MADE_BY_PACKET;

  static final String[] ALL = {"didReceiveBVP", "didReceiveGSR", "didReceiveAcceleration", "didReceiveTemperature",
      "didReceiveTag", "didReceiveBatteryLevel", "didUpdateOnWristStatus", "didReceiveIBI", "didReceiveMET",
      "didReceiveStep", "updateBattery"};

  /** What one run saw at the host's side of handlePacket. */
  static final class Outcome {
    int thrown;
    int packets;
  }

  int runs;

  static final PacketFile EVERY_UPCALL = PacketFile.named("gen4_every_upcall");

  /**
   * Two minutes of the simulator's mixed scenario (rest, walk, run, rest, and
   * a stretch off the wrist), with a tag every 5 s and a battery packet after
   * each: every upcall happens.
   */
  Outcome stream(TavriloDelegate delegate, TavriloDeviceManager manager, FailingHost failing,
      Function<String, ? extends Throwable> failure) throws IOException {
    File logs = temp.newFolder("logs" + runs++);
    TavriloCWrapper w = new TavriloCWrapper();
    w.init(delegate, manager);
    w.setSampleRate(64);
    w.setDeviceInfo("AC0001", 4, 1, 2, 3, 4, 5, 6, 0);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "r", 0);
    Outcome o = new Outcome();
    PacketFile.Sink sink = (packet, index) -> {
      o.packets++;
      int enteredBefore = failing == null ? 0 : failing.failures;
      Throwable caught = null;
      try {
        w.handlePacket(packet, index);
      } catch (Throwable t) {
        caught = t;
      }
      if (failing == null) {
        assertNull(caught);
        return;
      }
      int entered = failing.failures - enteredBefore;
      // Once the handler has thrown, the library makes no further upcall in
      // that packet, and the throwable arrives as it was thrown.
      assertTrue("handler entered " + entered + " times in one packet", entered <= 1);
      if (entered == 1) {
        assertNotNull("the host's throwable was lost", caught);
        assertSame(failure.apply("x").getClass(), caught.getClass());
        assertEquals("host failure in " + failingMethod, caught.getMessage());
        o.thrown++;
      } else {
        assertNull(caught);
      }
    };
    byte[] battery = EVERY_UPCALL.nth(PacketFile.BATTERY, 0);
    EVERY_UPCALL.emit((packet, index) -> {
      sink.packet(packet, index);
      if (index == PacketFile.TAG) sink.packet(battery.clone(), PacketFile.BATTERY);
    });
    w.closeFiles();
    return o;
  }

  String failingMethod;

  @Test
  public void everyFailingHandlerReachesTheHostAndDisturbsNothingElse() throws IOException {
    UpcallRecorder reference = new UpcallRecorder();
    stream(reference, reference, null, null);
    for (String m : ALL) assertTrue("the reference run has no " + m, !reference.of(m).isEmpty());

    Object[][] cases = {
      {"didReceiveBVP", (Function<String, Throwable>) IllegalStateException::new},
      {"didReceiveGSR", (Function<String, Throwable>) IllegalArgumentException::new},
      {"didReceiveAcceleration", (Function<String, Throwable>) RuntimeException::new},
      {"didReceiveTemperature", (Function<String, Throwable>) UnsupportedOperationException::new},
      {"didReceiveTag", (Function<String, Throwable>) IllegalStateException::new},
      {"didReceiveBatteryLevel", (Function<String, Throwable>) ArithmeticException::new},
      {"didUpdateOnWristStatus", (Function<String, Throwable>) IllegalStateException::new},
      {"didReceiveIBI", (Function<String, Throwable>) IndexOutOfBoundsException::new},
      {"didReceiveMET", (Function<String, Throwable>) NullPointerException::new},
      {"didReceiveStep", (Function<String, Throwable>) ClassCastException::new},
      {"updateBattery", (Function<String, Throwable>) IllegalStateException::new},
      // Errors take the same road as exceptions.
      {"didReceiveGSR", (Function<String, Throwable>) OutOfMemoryError::new},
      {"didReceiveBVP", (Function<String, Throwable>) StackOverflowError::new},
    };
    for (Object[] c : cases) {
      failingMethod = (String) c[0];
      @SuppressWarnings("unchecked")
      Function<String, Throwable> failure = (Function<String, Throwable>) c[1];
      FailingHost host = new FailingHost(failingMethod, failure);
      Outcome o = stream(host, host, host, failure);
      String what = failingMethod + " throwing " + failure.apply("x").getClass().getSimpleName();
      assertTrue(what + ": never called", host.failures > 0);
      assertEquals(what, host.failures, o.thrown);

      // Packets that cannot reach the failing handler make the same upcalls
      // as in the reference run.
      int kind = MADE_BY.entrySet().stream().filter(e -> e.getValue().contains(failingMethod)).findFirst()
          .orElseThrow().getKey();
      for (String m : ALL) {
        if (MADE_BY.get(kind).contains(m)) continue;
        assertEquals(what + ": upcalls of " + m, reference.of(m).size(), host.recorder.of(m).size());
      }
      // The samples the host never heard of were still processed: the
      // clocks of the failing signal kept stepping one sample at a time.
      if (failingMethod.equals("didReceiveBVP")) {
        List<Upcall> bvp = host.recorder.of("didReceiveBVP");
        assertEquals(what, o.packets > 0, bvp.size() > 1);
        for (int i = 1; i < bvp.size(); i++) {
          assertEquals(what + ": BVP clock", 11.0 / 64, bvp.get(i).arg(1) - bvp.get(i - 1).arg(1), 1e-6);
        }
      }
      if (failingMethod.equals("didReceiveGSR")) {
        List<Upcall> gsr = host.recorder.of("didReceiveGSR");
        for (int i = 1; i < gsr.size(); i++) {
          assertEquals(what + ": EDA clock", 6 * 0.25, gsr.get(i).arg(1) - gsr.get(i - 1).arg(1), 1e-6);
        }
      }
    }
  }
}
