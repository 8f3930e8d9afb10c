package com.quelton.tavrilo;

import com.quelton.tavrilo.harness.PacketFile;
import java.io.File;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;

/**
 * What one notification costs through the bridge, from a JVM host on one
 * thread: the library's own benchmarks stop below the JNI entry points, so the
 * bridge's locking and the upcalls are timed only here. Each round is a whole
 * run (a fresh device manager and raw log) of a generated 20-minute
 * generation-4 stream; only the packet loop is timed, in wall-clock and in
 * this thread's CPU time (less disturbed by other load on a shared machine),
 * and the median and fastest rounds are printed in nanoseconds per packet.
 * Not part of the test suite: timings on a shared machine are no pass/fail
 * criterion. Compare two libraries by running both alternately:
 *
 * <pre>
 * java -Dtavric.library=/abs/libtavric.so -cp HOST_JAR:TESTS_JAR com.quelton.tavrilo.PacketCostBenchmark [ROUNDS]
 * </pre>
 */
public final class PacketCostBenchmark {
  private PacketCostBenchmark() {}

  /** Upcalls that do nothing, so the figure is the library's and the bridge's. */
  static final class QuietHost implements TavriloDelegate, TavriloDeviceManager {
    long calls;

    @Override public void didReceiveBVP(float bvp, double timestamp) { calls++; }
    @Override public void didReceiveGSR(float gsr, double timestamp) { calls++; }
    @Override public void didReceiveAcceleration(int x, int y, int z, double timestamp) { calls++; }
    @Override public void didReceiveTemperature(float temperature, double timestamp) { calls++; }
    @Override public void didReceiveTag(double timestamp) { calls++; }
    @Override public void didReceiveBatteryLevel(float level, double timestamp) { calls++; }
    @Override public void didUpdateOnWristStatus(int onWrist) { calls++; }
    @Override public void didReceiveIBI(float ibi, double timestamp, int validity, double startTimestamp) { calls++; }
    @Override public void didReceiveMET(float met, int steps, float temperature, float time, double period) { calls++; }
    @Override public void didReceiveStep(int type, double time) { calls++; }
    @Override public void updateBattery(float level) { calls++; }
    @Override public void logErrorPacketFromDevice(String message) { calls++; }
  }

  public static void main(String[] args) throws IOException {
    int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 15;
    Library.load();
    List<byte[]> packets = new ArrayList<>();
    List<Integer> indices = new ArrayList<>();
    PacketFile.named("gen4_twenty_minutes").emit((p, i) -> {
      packets.add(p);
      indices.add(i);
    });
    File folder = Files.createTempDirectory("tavric-packet-cost").toFile();
    QuietHost host = new QuietHost();
    TavriloCWrapper w = new TavriloCWrapper();
    w.init(host, host);
    w.setSampleRate(64);
    w.setDeviceInfo("BE0001", 4, 1, 2, 3, 4, 5, 6, 0);
    ThreadMXBean cpu = ManagementFactory.getThreadMXBean();
    double[] perPacket = new double[rounds];
    double[] cpuPerPacket = new double[rounds];
    // The first rounds let the JIT and the page cache settle; they are not kept.
    for (int r = -3; r < rounds; r++) {
      w.resetCounters(); // each round replays the stream from its first sequence numbers
      w.beforeStreamingStarts(folder.getPath());
      w.afterStreamingStarts("run", folder.getPath(), "r" + (r + 3), 1.7e9);
      long cpuStart = cpu.getCurrentThreadCpuTime();
      long start = System.nanoTime();
      for (int k = 0; k < packets.size(); k++) w.handlePacket(packets.get(k), indices.get(k));
      long elapsed = System.nanoTime() - start;
      long cpuElapsed = cpu.getCurrentThreadCpuTime() - cpuStart;
      w.closeFiles();
      if (r >= 0) {
        perPacket[r] = (double) elapsed / packets.size();
        cpuPerPacket[r] = (double) cpuElapsed / packets.size();
      }
    }
    System.out.printf("packets per round %d, upcalls %d, rounds %d%n", packets.size(), host.calls, rounds);
    print("wall", perPacket);
    print("cpu", cpuPerPacket);
    deleteTree(folder);
  }

  private static void print(String what, double[] perPacket) {
    double[] sorted = perPacket.clone();
    Arrays.sort(sorted);
    System.out.printf("%s ns per packet: median %.1f, min %.1f, max %.1f%n", what, sorted[sorted.length / 2],
        sorted[0], sorted[sorted.length - 1]);
  }

  private static void deleteTree(File f) {
    File[] children = f.listFiles();
    if (children != null) {
      Arrays.sort(children, Comparator.reverseOrder());
      for (File c : children) deleteTree(c);
    }
    if (!f.delete()) System.err.println("could not delete " + f);
  }
}
