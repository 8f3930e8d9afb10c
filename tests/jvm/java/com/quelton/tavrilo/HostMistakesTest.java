package com.quelton.tavrilo;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import com.quelton.tavrilo.harness.PacketFile;
import com.quelton.tavrilo.harness.UpcallRecorder;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.util.Arrays;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** What a host can get wrong once the bridge is set up: nothing crashes, nothing bad is logged. */
public class HostMistakesTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  static final PacketFile REST = PacketFile.named("gen4_rest");
  static final byte[] BVP = REST.nth(PacketFile.BVP, 0);

  final TavriloCWrapper w = new TavriloCWrapper();
  final UpcallRecorder recorder = new UpcallRecorder();
  File logs;

  void startRun(String deviceId, String run) throws IOException {
    if (logs == null) logs = temp.newFolder("logs");
    w.init(recorder, recorder);
    w.setSampleRate(64);
    w.setDeviceInfo(deviceId, 4, 1, 2, 3, 4, 5, 6, 0);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), run, 0);
  }

  byte[] log(String name) throws IOException {
    return Files.readAllBytes(logs.toPath().resolve(name));
  }

  @Test
  public void shortNullAndEmptyArraysAreIgnored() throws IOException {
    startRun("AA0001", "short");
    w.handlePacket(Arrays.copyOf(BVP, 20), PacketFile.BVP);
    w.handlePacket(new byte[0], PacketFile.BVP);
    w.handlePacket(null, PacketFile.BVP);
    w.handlePacket(REST.nth(PacketFile.TAG, 0), PacketFile.TAG); // before BVP: no upcall, but logged
    w.handlePacket(Arrays.copyOf(REST.nth(PacketFile.TAG, 0), 21), PacketFile.TAG); // a tag needs 22 bytes
    assertEquals(0, recorder.all().size());
    w.handlePacket(BVP, PacketFile.BVP);
    assertEquals(11, recorder.of("didReceiveBVP").size());
    w.closeFiles();
    // Run header, the one full tag and the BVP packet.
    assertEquals(3 * 21, log("AA0001_short.log").length);
  }

  @Test
  public void nullTextsAndObjectsLeaveTheSetUpAsItWas() throws IOException {
    startRun("AA0002", "nulls");
    w.init(null, recorder);
    w.init(new UpcallRecorder(), null);
    w.setDeviceId(null);
    w.setDeviceInfo(null, 4, 9, 9, 9, 9, 9, 9, 9);
    w.setDeviceId("X".repeat(256));
    w.setDeviceInfo("Y".repeat(300), 4, 9, 9, 9, 9, 9, 9, 9);
    w.beforeStreamingStarts(null);
    w.afterStreamingStarts(null, logs.getPath(), "x", 0);
    w.afterStreamingStarts("run", null, "x", 0);
    w.afterStreamingStarts("run", logs.getPath(), null, 0);
    w.chunkZipFile(null, 10, logs.getPath(), "x");
    w.chunkZipFile(logs.getPath(), 10, null, "x");
    w.chunkZipFile(logs.getPath(), 10, logs.getPath(), null);
    // The run and its recorder are untouched.
    w.handlePacket(BVP, PacketFile.BVP);
    assertEquals(11, recorder.of("didReceiveBVP").size());
    w.closeFiles();
    assertEquals(2 * 21, log("AA0002_nulls.log").length);
    // The refused IDs and versions never reached the device record.
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "next", 0);
    w.closeFiles();
    assertArrayEquals(new byte[] {0x34, 0, 0, 0, 0, (byte) 0xAA, 0x00, 0x02, 0, 0, 0, 0, 0, 4, 2, 3, 4, 5, 6, 0, 7},
        log("AA0002_next.log"));
  }

  @Test
  public void theDeviceDescriptionReachesTheRunHeader() throws IOException {
    logs = temp.newFolder("logs");
    w.init(recorder, recorder);
    w.setSampleRate(64);
    Object[][] cases = {
      // id, generation given, header bytes 5-7 and 13
      {"084D03", 4, new byte[] {0x08, 0x4D, 0x03, 4}},
      {"ABCD", 3, new byte[] {(byte) 0xAB, (byte) 0xCD, 0, 3}},
      {"G1zz07", 2, new byte[] {0, 0, 7, 0}},
      {"7", 5, new byte[] {7, 0, 0, 0}},
    };
    int run = 0;
    for (Object[] c : cases) {
      w.setDeviceInfo("placeholder", 4, 11, 12, 13, 14, 2, 318, 77);
      w.setDeviceId((String) c[0]); // the ID alone changes; versions stay
      if ((int) c[1] != 4) w.setDeviceInfo((String) c[0], (int) c[1], 11, 12, 13, 14, 2, 318, 77);
      w.beforeStreamingStarts(temp.getRoot().getPath());
      w.afterStreamingStarts("run", logs.getPath(), "r" + run, 0);
      w.closeFiles();
      byte[] header = Arrays.copyOf(log(c[0] + "_r" + run + ".log"), 21);
      byte[] want = (byte[]) c[2];
      assertArrayEquals("ID " + c[0], new byte[] {0x34, 0, 0, 0, 0, want[0], want[1], want[2], 0, 0, 0, 0, 0,
          want[3], 12, 13, 14, 2, 0x3E, 0x01, 7}, header);
      run++;
    }
    // Generation 2 is not decoded through the host: the handler ignores every packet.
    w.setDeviceInfo("AA0003", 2, 1, 2, 3, 4, 5, 6, 0);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "gen2", 0);
    w.handlePacket(BVP, PacketFile.BVP);
    w.closeFiles();
    assertEquals(0, recorder.all().size());
  }

  @Test
  public void callsFromInsideAnUpcallAreIgnored() throws IOException {
    logs = temp.newFolder("logs");
    UpcallRecorder inner = new UpcallRecorder();
    int[] bvpCalls = {0};
    TavriloDelegate meddler = new ThrowingRecorder() {
      @Override
      public void didReceiveBVP(float bvp, double timestamp) {
        bvpCalls[0]++;
        w.init(inner, inner);
        w.beforeStreamingStarts(temp.getRoot().getPath());
        w.afterStreamingStarts("run", logs.getPath(), "inner", 0);
        w.handlePacket(BVP, PacketFile.BVP);
        w.resetCounters();
        w.closeFiles();
      }
    };
    w.init(meddler, (TavriloDeviceManager) meddler);
    w.setSampleRate(64);
    w.setDeviceInfo("AA0004", 4, 1, 2, 3, 4, 5, 6, 0);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "outer", 0);
    w.handlePacket(BVP, PacketFile.BVP);
    w.handlePacket(REST.nth(PacketFile.BVP, 1), PacketFile.BVP);
    assertEquals(22, bvpCalls[0]);
    assertEquals(0, inner.all().size());
    w.closeFiles();
    assertEquals(3 * 21, log("AA0004_outer.log").length);
    assertTrue(!new File(logs, "AA0004_inner.log").exists());
  }

  @Test
  public void aHostExceptionEndsThePacketAndReachesTheHost() throws IOException {
    logs = temp.newFolder("logs");
    ThrowingRecorder thrower = new ThrowingRecorder();
    w.init(thrower, thrower);
    w.setSampleRate(64);
    w.setDeviceInfo("AA0005", 4, 1, 2, 3, 4, 5, 6, 0);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "throws", 0);
    IllegalStateException e =
        assertThrows(IllegalStateException.class, () -> w.handlePacket(BVP, PacketFile.BVP));
    assertEquals("host failure in didReceiveBVP", e.getMessage());
    // The other ten samples of that packet were not sent into the pending exception.
    assertEquals(1, thrower.calls);
    assertThrows(IllegalStateException.class, () -> w.handlePacket(REST.nth(PacketFile.BVP, 1), PacketFile.BVP));
    assertEquals(2, thrower.calls);
    w.closeFiles();
  }
}
