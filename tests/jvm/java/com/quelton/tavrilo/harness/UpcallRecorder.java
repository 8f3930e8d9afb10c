package com.quelton.tavrilo.harness;

import com.quelton.tavrilo.TavriloDelegate;
import com.quelton.tavrilo.TavriloDeviceManager;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * A delegate and device manager in one that keeps every upcall in arrival
 * order, with its arguments widened to double (exact for float and int) and
 * the thread it arrived on.
 */
public class UpcallRecorder implements TavriloDelegate, TavriloDeviceManager {
  /** The upcalls a packet of each characteristic index can make, besides none. */
  public static final Map<Integer, Set<String>> MADE_BY_PACKET = Map.of(
      PacketFile.BVP, Set.of("didReceiveBVP", "didReceiveIBI"),
      PacketFile.ACC, Set.of("didReceiveAcceleration", "didReceiveStep"),
      PacketFile.EDA, Set.of("didReceiveGSR", "didUpdateOnWristStatus", "didReceiveMET"),
      PacketFile.TEMPERATURE, Set.of("didReceiveTemperature"),
      PacketFile.BATTERY, Set.of("updateBattery", "didReceiveBatteryLevel"),
      PacketFile.TAG, Set.of("didReceiveTag"));

  /** One upcall: the host method's name and its arguments in order. */
  public static final class Upcall {
    public final String method;
    public final double[] args;
    public final Thread thread;

    Upcall(String method, double... args) {
      this.method = method;
      this.args = args;
      this.thread = Thread.currentThread();
    }

    public double arg(int i) {
      return args[i];
    }

    @Override
    public String toString() {
      return method + java.util.Arrays.toString(args);
    }
  }

  private final List<Upcall> upcalls = new ArrayList<>();

  private void add(Upcall u) {
    synchronized (this) {
      upcalls.add(u);
    }
    upcalled(u.method);
  }

  /** Runs inside every upcall, after it is kept; a subclass may call back into the library here. */
  protected void upcalled(String method) {}

  /** For a subclass that declares the optional host methods: keeps one more upcall. */
  protected final void record(String method, double... args) {
    add(new Upcall(method, args));
  }

  /** Every upcall so far, in order. */
  public synchronized List<Upcall> all() {
    return new ArrayList<>(upcalls);
  }

  /** The upcalls of one host method, in order. */
  public synchronized List<Upcall> of(String method) {
    List<Upcall> out = new ArrayList<>();
    for (Upcall u : upcalls) {
      if (u.method.equals(method)) out.add(u);
    }
    return out;
  }

  public synchronized void clear() {
    upcalls.clear();
  }

  @Override
  public void didReceiveBVP(float bvp, double timestamp) {
    add(new Upcall("didReceiveBVP", bvp, timestamp));
  }

  @Override
  public void didReceiveGSR(float gsr, double timestamp) {
    add(new Upcall("didReceiveGSR", gsr, timestamp));
  }

  @Override
  public void didReceiveAcceleration(int x, int y, int z, double timestamp) {
    add(new Upcall("didReceiveAcceleration", x, y, z, timestamp));
  }

  @Override
  public void didReceiveTemperature(float temperature, double timestamp) {
    add(new Upcall("didReceiveTemperature", temperature, timestamp));
  }

  @Override
  public void didReceiveTag(double timestamp) {
    add(new Upcall("didReceiveTag", timestamp));
  }

  @Override
  public void didReceiveBatteryLevel(float level, double timestamp) {
    add(new Upcall("didReceiveBatteryLevel", level, timestamp));
  }

  @Override
  public void didUpdateOnWristStatus(int onWrist) {
    add(new Upcall("didUpdateOnWristStatus", onWrist));
  }

  @Override
  public void didReceiveIBI(float ibi, double timestamp, int validity, double startTimestamp) {
    add(new Upcall("didReceiveIBI", ibi, timestamp, validity, startTimestamp));
  }

  @Override
  public void didReceiveMET(float met, int steps, float temperature, float time, double period) {
    add(new Upcall("didReceiveMET", met, steps, temperature, time, period));
  }

  @Override
  public void didReceiveStep(int type, double time) {
    add(new Upcall("didReceiveStep", type, time));
  }

  @Override
  public void updateBattery(float level) {
    add(new Upcall("updateBattery", level));
  }

  @Override
  public void logErrorPacketFromDevice(String message) {
    add(new Upcall("logErrorPacketFromDevice"));
  }
}
