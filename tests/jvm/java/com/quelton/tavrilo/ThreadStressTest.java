package com.quelton.tavrilo;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.quelton.tavrilo.harness.PacketFile;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * Several host threads calling every native method in random order, as an
 * app does that hands BLE notifications in on a binder thread while its UI
 * thread starts and stops runs. The bridge takes the calls in turns: nothing
 * crashes or deadlocks (also not when a host calls back in from an upcall),
 * and every raw packet log holds whole records only, each one a run header or
 * a packet some thread handed in. Bounded both in time and in calls, so it
 * stays a few seconds on a slow machine. Runs in a JVM of its own.
 */
public class ThreadStressTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  static final int THREADS = 4;
  static final long MILLIS = 2500;
  static final int CALLS_PER_THREAD = 20000;
  static final String[] IDS = {"5A0001", "5B0002", "5C0003"};
  static final int RECORD = 21;

  static final PacketFile REST = PacketFile.named("gen4_rest");
  static final byte[] BVP = REST.nth(PacketFile.BVP, 0);

  /**
   * The notifications of one wristband, in order, whichever thread asks for
   * the next; at the end of the recording it starts over (to the decoder, a
   * jump in the sequence numbers).
   */
  static final class SharedStream {
    private final PacketFile recording = PacketFile.named("gen4_twenty_minutes");
    private int next;

    synchronized Object[] next() {
      int k = next;
      next = (next + 1) % recording.size();
      return new Object[] {recording.packet(k), recording.index(k)};
    }

    synchronized byte[] anyOf(int characteristic, Random random) {
      int count = 0;
      for (int k = 0; k < recording.size(); k++) count += recording.index(k) == characteristic ? 1 : 0;
      return recording.nth(characteristic, random.nextInt(count));
    }
  }

  /**
   * Counts upcalls; now and then calls back into the bridge from inside one,
   * on the upcall's own thread, which must neither deadlock nor disturb the
   * packet being decoded.
   */
  static final class MeddlingHost implements TavriloDelegate, TavriloDeviceManager {
    final AtomicLong upcalls = new AtomicLong();
    final AtomicLong reentries = new AtomicLong();
    final TavriloCWrapper wrapper;
    final File base;
    final File logs;

    MeddlingHost(TavriloCWrapper wrapper, File base, File logs) {
      this.wrapper = wrapper;
      this.base = base;
      this.logs = logs;
    }

    private void count() {
      long n = upcalls.incrementAndGet();
      if (n % 97 != 0) return;
      reentries.incrementAndGet();
      switch ((int) (n / 97 % 10)) {
        case 0: wrapper.handlePacket(BVP, PacketFile.BVP); break;
        case 1: wrapper.closeFiles(); break;
        case 2: wrapper.beforeStreamingStarts(base.getPath()); break;
        case 3: wrapper.afterStreamingStarts("run", logs.getPath(), "reentrant", 1.7e9); break;
        case 4: wrapper.init(this, this); break;
        case 5: wrapper.resetCounters(); break;
        // From here on the calls run from an upcall as they would between two packets.
        case 6: wrapper.setSampleRate(64); break;
        case 7: wrapper.setDeviceId(IDS[2]); break;
        case 8: wrapper.setDeviceInfo(IDS[0], 4, 1, 2, 3, 4, 5, 6, 0); break;
        default: chunkFromUpcall(n); break;
      }
    }

    private void chunkFromUpcall(long n) {
      File source = new File(base, "upcall" + n);
      try {
        Files.write(source.toPath(), new byte[10]);
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
      wrapper.chunkZipFile(source.getPath(), 4, base.getPath(), "upcall" + n);
      if (source.exists()) throw new IllegalStateException("chunkZipFile from an upcall did not run");
    }

    @Override public void didReceiveBVP(float bvp, double timestamp) { count(); }
    @Override public void didReceiveGSR(float gsr, double timestamp) { count(); }
    @Override public void didReceiveAcceleration(int x, int y, int z, double timestamp) { count(); }
    @Override public void didReceiveTemperature(float temperature, double timestamp) { count(); }
    @Override public void didReceiveTag(double timestamp) { count(); }
    @Override public void didReceiveBatteryLevel(float level, double timestamp) { count(); }
    @Override public void didUpdateOnWristStatus(int onWrist) { count(); }
    @Override public void didReceiveIBI(float ibi, double timestamp, int validity, double startTimestamp) { count(); }
    @Override public void didReceiveMET(float met, int steps, float temperature, float time, double period) { count(); }
    @Override public void didReceiveStep(int type, double time) { count(); }
    @Override public void updateBattery(float level) { count(); }
    @Override public void logErrorPacketFromDevice(String message) { count(); }
  }

  static String key(byte[] record) {
    return new String(record, StandardCharsets.ISO_8859_1);
  }

  File base;
  File logs;
  final SharedStream stream = new SharedStream();
  final Set<String> handedIn = ConcurrentHashMap.newKeySet();
  final AtomicInteger runNames = new AtomicInteger();
  final AtomicLong packets = new AtomicLong();
  final AtomicLong runsStarted = new AtomicLong();
  final AtomicLong chunked = new AtomicLong();

  /** One host thread: its own wrapper object (they all share the library's state) and random calls. */
  void hostThread(int id, MeddlingHost[] hosts, long deadline) throws IOException {
    TavriloCWrapper w = new TavriloCWrapper();
    Random random = new Random(1000 + id);
    File scratch = temp.newFolder("chunks" + id);
    for (int call = 0; call < CALLS_PER_THREAD && System.nanoTime() < deadline; call++) {
      int pick = random.nextInt(100);
      if (pick < 72) {
        Object[] next = stream.next();
        byte[] p = (byte[]) next[0];
        int index = (Integer) next[1];
        handedIn.add(key(Arrays.copyOfRange(p, 0, RECORD)));
        w.handlePacket(p, index);
        packets.incrementAndGet();
      } else if (pick < 76) {
        byte[] tag = REST.nth(PacketFile.TAG, 0);
        tag[21] = (byte) random.nextInt(); // logged, not decoded: makes records differ
        handedIn.add(key(Arrays.copyOfRange(tag, 1, 1 + RECORD)));
        w.handlePacket(tag, PacketFile.TAG);
      } else if (pick < 78) {
        byte[] b = stream.anyOf(PacketFile.BATTERY, random);
        handedIn.add(key(Arrays.copyOfRange(b, 0, RECORD)));
        w.handlePacket(b, PacketFile.BATTERY);
      } else if (pick < 79) {
        w.handlePacket(random.nextBoolean() ? null : new byte[random.nextInt(RECORD)], random.nextInt(6));
      } else if (pick < 82) {
        w.beforeStreamingStarts(base.getPath());
      } else if (pick < 86) {
        w.afterStreamingStarts("run", logs.getPath(), "t" + id + "r" + runNames.incrementAndGet(), 1.7e9);
        runsStarted.incrementAndGet();
      } else if (pick < 88) {
        w.closeFiles();
      } else if (pick < 89) {
        MeddlingHost h = hosts[random.nextInt(hosts.length)];
        w.init(h, h);
      } else if (pick < 91) {
        w.resetCounters();
      } else if (pick < 93) {
        w.setSampleRate(random.nextInt(8) == 0 ? 32 : 64);
      } else if (pick < 95) {
        w.setDeviceInfo(IDS[random.nextInt(2)], random.nextInt(5) == 0 ? 3 : 4, 1, 2, 3, 4, 5, 6, 0);
      } else if (pick < 97) {
        w.setDeviceId(IDS[random.nextInt(IDS.length)]);
      } else {
        chunkAndCheck(w, scratch, call, random);
      }
    }
  }

  void chunkAndCheck(TavriloCWrapper w, File scratch, int call, Random random) throws IOException {
    byte[] content = new byte[200 + random.nextInt(800)];
    random.nextBytes(content);
    File source = new File(scratch, "src" + call);
    Files.write(source.toPath(), content);
    String name = "part" + call;
    w.chunkZipFile(source.getPath(), 256, scratch.getPath(), name);
    assertFalse(source.exists());
    ByteArrayOutputStream joined = new ByteArrayOutputStream();
    for (int k = 1; k <= content.length / 256; k++) {
      joined.write(Files.readAllBytes(new File(scratch, String.format("%s.z%02d", name, k)).toPath()));
    }
    joined.write(Files.readAllBytes(new File(scratch, name + ".zip").toPath()));
    assertArrayEquals(content, joined.toByteArray());
    chunked.incrementAndGet();
  }

  static boolean isRunHeader(byte[] r) {
    if (r[0] != 0x34 || r[20] != 7) return false;
    for (String id : IDS) {
      boolean same = true;
      for (int pair = 0; pair < 3; pair++) {
        same &= r[5 + pair] == (byte) Integer.parseInt(id.substring(2 * pair, 2 * pair + 2), 16);
      }
      if (same) return true;
    }
    return false;
  }

  @Test
  public void everyInterleavingIsSomeOrderOfSingleThreadCalls() throws Exception {
    base = temp.newFolder("base");
    logs = temp.newFolder("logs");
    TavriloCWrapper setup = new TavriloCWrapper();
    MeddlingHost[] hosts = {new MeddlingHost(setup, base, logs), new MeddlingHost(setup, base, logs)};
    setup.init(hosts[0], hosts[0]);
    setup.setSampleRate(64);
    setup.setDeviceInfo(IDS[0], 4, 1, 2, 3, 4, 5, 6, 0);

    long deadline = System.nanoTime() + MILLIS * 1_000_000L;
    List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < THREADS; t++) {
      final int id = t;
      Thread thread = new Thread(() -> {
        try {
          hostThread(id, hosts, deadline);
        } catch (Throwable e) {
          failures.add(e);
        }
      }, "host-" + t);
      // A deadlocked thread must not keep the JVM from ending and reporting it.
      thread.setDaemon(true);
      threads.add(thread);
    }
    for (Thread t : threads) t.start();
    for (Thread t : threads) {
      t.join(MILLIS + 60_000);
      if (t.isAlive()) {
        Exception where = new Exception(t.getName() + " still running: a deadlock?");
        where.setStackTrace(t.getStackTrace());
        throw where;
      }
    }
    if (!failures.isEmpty()) {
      AssertionError e = new AssertionError("a host thread failed: " + failures.get(0));
      e.initCause(failures.get(0));
      throw e;
    }
    setup.closeFiles();

    long upcalls = hosts[0].upcalls.get() + hosts[1].upcalls.get();
    long reentries = hosts[0].reentries.get() + hosts[1].reentries.get();
    System.out.printf("stress: %d packets, %d runs, %d chunked files, %d upcalls, %d calls from upcalls%n",
        packets.get(), runsStarted.get(), chunked.get(), upcalls, reentries);
    // Otherwise the run proved nothing.
    assertTrue(packets.get() > 1000);
    assertTrue(runsStarted.get() > 20);
    assertTrue(reentries > 10);

    File[] logFiles = logs.listFiles((dir, name) -> name.endsWith(".log"));
    assertTrue(logFiles != null && logFiles.length > 20);
    long records = 0;
    for (File f : logFiles) {
      byte[] log = Files.readAllBytes(f.toPath());
      assertEquals(f.getName() + ": whole records only", 0, log.length % RECORD);
      for (int at = 0; at < log.length; at += RECORD) {
        byte[] r = Arrays.copyOfRange(log, at, at + RECORD);
        if (at == 0) {
          assertTrue(f.getName() + " starts with a run header", isRunHeader(r));
        } else if (!handedIn.contains(key(r))) {
          fail(f.getName() + ": record " + at / RECORD + " is no packet a thread handed in: " + Arrays.toString(r));
        }
        records++;
      }
    }
    assertTrue(records > logFiles.length);

    // Afterwards the bridge still serves an ordinary run from one thread.
    MeddlingHost quiet = hosts[1];
    setup.init(quiet, quiet);
    setup.setDeviceInfo(IDS[1], 4, 1, 2, 3, 4, 5, 6, 0);
    setup.setSampleRate(64);
    setup.resetCounters();
    setup.beforeStreamingStarts(base.getPath());
    setup.afterStreamingStarts("run", logs.getPath(), "after", 1.7e9);
    long before = quiet.upcalls.get();
    setup.handlePacket(BVP, PacketFile.BVP);
    setup.closeFiles();
    assertTrue(quiet.upcalls.get() - before >= 11);
    assertEquals(2 * RECORD, new File(logs, IDS[1] + "_after.log").length());
  }
}
