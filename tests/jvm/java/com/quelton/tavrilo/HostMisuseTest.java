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
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * Odd values and sizes in every parameter, and the run methods called in the
 * wrong order once a run exists: nothing crashes, and the bridge is usable
 * afterwards.
 */
public class HostMisuseTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  final TavriloCWrapper w = new TavriloCWrapper();
  final UpcallRecorder recorder = new UpcallRecorder();
  File logs;
  int bvpSequence;

  static final PacketFile REST = PacketFile.named("gen4_rest");

  /** The recording's BVP packets start at sequence number 1, so packet n - 1 carries number n. */
  byte[] nextBvp() {
    bvpSequence = bvpSequence % 63 + 1;
    return REST.nth(PacketFile.BVP, bvpSequence - 1);
  }

  void startRun(String run) throws IOException {
    if (logs == null) logs = temp.newFolder("logs");
    w.init(recorder, recorder);
    w.setSampleRate(64);
    w.setDeviceInfo("AD0001", 4, 1, 2, 3, 4, 5, 6, 0);
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), run, 0);
    bvpSequence = 0;
  }

  long logLength(String run) {
    return new File(logs, "AD0001_" + run + ".log").length();
  }

  int bvpCount() {
    return recorder.of("didReceiveBVP").size();
  }

  @Test
  public void unknownIndicesAndHugeArraysAreLoggedButDecodeNothingOdd() throws IOException {
    startRun("indices");
    byte[] bytes = new byte[22];
    new Random(3).nextBytes(bytes);
    int[] odd = {-1, 6, 7, 100, Integer.MIN_VALUE, Integer.MAX_VALUE};
    for (int index : odd) w.handlePacket(bytes, index);
    assertEquals(0, recorder.all().size());
    // Only the first 21 bytes of a long array count; the packet decodes as usual.
    byte[] huge = Arrays.copyOf(nextBvp(), 1 << 20);
    Arrays.fill(huge, 21, huge.length, (byte) 0x5A);
    w.handlePacket(huge, PacketFile.BVP);
    assertEquals(11, bvpCount());
    w.closeFiles();
    byte[] log = Files.readAllBytes(logs.toPath().resolve("AD0001_indices.log"));
    assertEquals(21 * (2 + odd.length), log.length);
    for (int k = 0; k < odd.length; k++) {
      assertArrayEquals("record of index " + odd[k], Arrays.copyOf(bytes, 21),
          Arrays.copyOfRange(log, 21 * (1 + k), 21 * (2 + k)));
    }
    assertArrayEquals(Arrays.copyOf(huge, 21), Arrays.copyOfRange(log, log.length - 21, log.length));
  }

  @Test
  public void garbageOnEveryCharacteristicKeepsTheRunAlive() throws IOException {
    startRun("garbage");
    Random random = new Random(11);
    for (int n = 0; n < 3000; n++) {
      byte[] p = new byte[21 + random.nextInt(3)];
      random.nextBytes(p);
      w.handlePacket(p, random.nextInt(6));
    }
    for (Upcall u : recorder.all()) {
      for (double a : u.args) assertFalse(u + " carries an infinity", Double.isInfinite(a));
    }
    recorder.clear();
    w.resetCounters();
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(11, bvpCount());
    w.closeFiles();
  }

  @Test
  public void oddSampleRatesDoNotCrashAndARunAtTheRightRateIsNormal() throws IOException {
    double[] rates = {0, -64, Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, 1e308, Double.MIN_VALUE};
    int run = 0;
    for (double rate : rates) {
      startRun("rate" + run++);
      w.setSampleRate(rate);
      w.handlePacket(nextBvp(), PacketFile.BVP);
      w.handlePacket(REST.nth(PacketFile.EDA, 0), PacketFile.EDA);
      w.handlePacket(REST.nth(PacketFile.ACC, 0), PacketFile.ACC);
      w.handlePacket(REST.nth(PacketFile.BATTERY, 0), PacketFile.BATTERY);
      w.closeFiles();
    }
    recorder.clear();
    startRun("rateBack");
    w.handlePacket(nextBvp(), PacketFile.BVP);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    w.closeFiles();
    List<Upcall> bvp = recorder.of("didReceiveBVP");
    assertEquals(22, bvp.size());
    for (int i = 1; i < bvp.size(); i++) assertEquals(1.0 / 64, bvp.get(i).arg(1) - bvp.get(i - 1).arg(1), 1e-9);
  }

  @Test
  public void extremeVersionNumbersReachTheRunHeaderAsTheirLowBytes() throws IOException {
    logs = temp.newFolder("logs");
    w.init(recorder, recorder);
    w.setSampleRate(64);
    Object[][] cases = {
      // generation, version2..6, header bytes 13-19
      {Integer.MIN_VALUE, -1, Integer.MAX_VALUE, Integer.MIN_VALUE, 256, -2, new int[] {0, 0xFF, 0xFF, 0, 0, 0xFE, 0xFF}},
      {-4, 0x1234, -256, 511, 0x7F, Integer.MAX_VALUE, new int[] {0, 0x34, 0, 0xFF, 0x7F, 0xFF, 0xFF}},
      {4, 0, 0, 0, 0, 65536 + 318, new int[] {4, 0, 0, 0, 0, 0x3E, 0x01}},
    };
    int run = 0;
    for (Object[] c : cases) {
      w.setDeviceInfo("AD0002", (int) c[0], Integer.MIN_VALUE, (int) c[1], (int) c[2], (int) c[3], (int) c[4],
          (int) c[5], Integer.MAX_VALUE);
      w.beforeStreamingStarts(temp.getRoot().getPath());
      w.afterStreamingStarts("run", logs.getPath(), "v" + run, 0);
      w.handlePacket(nextBvp(), PacketFile.BVP);
      w.closeFiles();
      byte[] header = Arrays.copyOfRange(Files.readAllBytes(logs.toPath().resolve("AD0002_v" + run + ".log")), 13, 20);
      int[] want = (int[]) c[6];
      byte[] expected = new byte[want.length];
      for (int i = 0; i < want.length; i++) expected[i] = (byte) want[i];
      assertArrayEquals("case " + run, expected, header);
      run++;
    }
  }

  @Test
  public void extremeChunkSizes() throws IOException {
    File out = temp.newFolder("out");
    File src = temp.newFile("archive.bin");
    byte[] bytes = new byte[300];
    new Random(5).nextBytes(bytes);
    Files.write(src.toPath(), bytes);
    w.chunkZipFile(src.getPath(), Integer.MIN_VALUE, out.getPath(), "a");
    assertEquals(0, out.list().length);
    assertArrayEquals(bytes, Files.readAllBytes(src.toPath()));
    // A chunk larger than the file: the whole file is the final part.
    w.chunkZipFile(src.getPath(), Integer.MAX_VALUE, out.getPath(), "a");
    assertFalse(src.exists());
    assertArrayEquals(new String[] {"a.zip"}, out.list());
    assertArrayEquals(bytes, Files.readAllBytes(new File(out, "a.zip").toPath()));
  }

  @Test
  public void runMethodsInTheWrongOrderMidRun() throws IOException {
    startRun("order");
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(11, bvpCount());

    // closeFiles twice; packets after it are decoded but no longer logged.
    w.closeFiles();
    w.closeFiles();
    long closed = logLength("order");
    assertEquals(2 * 21, closed);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(22, bvpCount());
    assertEquals(closed, logLength("order"));

    // A description changed mid-run applies from the next run only.
    w.setDeviceInfo("AD0001", 2, 1, 2, 3, 4, 5, 6, 0);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(33, bvpCount());
    w.setDeviceInfo("AD0001", 4, 1, 2, 3, 4, 5, 6, 0);

    // afterStreamingStarts twice: the second log takes over, the first keeps what it had.
    w.afterStreamingStarts("run", logs.getPath(), "again1", 0);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    w.afterStreamingStarts("run", logs.getPath(), "again2", 0);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    w.closeFiles();
    assertEquals(2 * 21, logLength("again1"));
    assertEquals(2 * 21, logLength("again2"));
    assertEquals(55, bvpCount());

    // beforeStreamingStarts without its afterStreamingStarts: no packets
    // until the run is complete, then a fresh run.
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(55, bvpCount());
    bvpSequence--; // the decoder never saw it, so the next packet is not a gap
    w.afterStreamingStarts("run", logs.getPath(), "fresh", 0);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(66, bvpCount());

    // resetCounters mid-run: a sequence jump is a new start, not a gap to fill.
    w.resetCounters();
    bvpSequence = 40;
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(77, bvpCount());

    // init mid-run: the new decoder takes the run's description, so the run
    // goes on decoding, for the new host.
    UpcallRecorder second = new UpcallRecorder();
    w.init(second, second);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(11, second.of("didReceiveBVP").size());
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.afterStreamingStarts("run", logs.getPath(), "second", 0);
    w.handlePacket(nextBvp(), PacketFile.BVP);
    assertEquals(22, second.of("didReceiveBVP").size());
    assertEquals(77, bvpCount());
    w.closeFiles();

    // A chunking call in the middle of all this is independent of the run.
    File src = temp.newFile("mid.bin");
    Files.write(src.toPath(), new byte[10]);
    w.chunkZipFile(src.getPath(), 4, temp.newFolder("parts").getPath(), "m");
    assertFalse(src.exists());
  }
}
