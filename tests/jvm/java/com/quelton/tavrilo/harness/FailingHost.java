package com.quelton.tavrilo.harness;

import com.quelton.tavrilo.TavriloDelegate;
import com.quelton.tavrilo.TavriloDeviceManager;

/**
 * A host whose handler for one method fails every time it is called, with an
 * exception made by the given factory; every upcall, failed or not, is also
 * kept by {@link #recorder}.
 */
public final class FailingHost implements TavriloDelegate, TavriloDeviceManager {
  public final UpcallRecorder recorder = new UpcallRecorder();
  private final String failIn;
  private final java.util.function.Function<String, ? extends Throwable> failure;
  /** How many times the failing handler was entered. */
  public int failures;

  public FailingHost(String failIn, java.util.function.Function<String, ? extends Throwable> failure) {
    this.failIn = failIn;
    this.failure = failure;
  }

  private void maybeFail(String method) {
    if (!method.equals(failIn)) return;
    failures++;
    Throwable t = failure.apply("host failure in " + method);
    if (t instanceof RuntimeException) throw (RuntimeException) t;
    if (t instanceof Error) throw (Error) t;
    throw new IllegalStateException(t);
  }

  @Override
  public void didReceiveBVP(float bvp, double timestamp) {
    recorder.didReceiveBVP(bvp, timestamp);
    maybeFail("didReceiveBVP");
  }

  @Override
  public void didReceiveGSR(float gsr, double timestamp) {
    recorder.didReceiveGSR(gsr, timestamp);
    maybeFail("didReceiveGSR");
  }

  @Override
  public void didReceiveAcceleration(int x, int y, int z, double timestamp) {
    recorder.didReceiveAcceleration(x, y, z, timestamp);
    maybeFail("didReceiveAcceleration");
  }

  @Override
  public void didReceiveTemperature(float temperature, double timestamp) {
    recorder.didReceiveTemperature(temperature, timestamp);
    maybeFail("didReceiveTemperature");
  }

  @Override
  public void didReceiveTag(double timestamp) {
    recorder.didReceiveTag(timestamp);
    maybeFail("didReceiveTag");
  }

  @Override
  public void didReceiveBatteryLevel(float level, double timestamp) {
    recorder.didReceiveBatteryLevel(level, timestamp);
    maybeFail("didReceiveBatteryLevel");
  }

  @Override
  public void didUpdateOnWristStatus(int onWrist) {
    recorder.didUpdateOnWristStatus(onWrist);
    maybeFail("didUpdateOnWristStatus");
  }

  @Override
  public void didReceiveIBI(float ibi, double timestamp, int validity, double startTimestamp) {
    recorder.didReceiveIBI(ibi, timestamp, validity, startTimestamp);
    maybeFail("didReceiveIBI");
  }

  @Override
  public void didReceiveMET(float met, int steps, float temperature, float time, double period) {
    recorder.didReceiveMET(met, steps, temperature, time, period);
    maybeFail("didReceiveMET");
  }

  @Override
  public void didReceiveStep(int type, double time) {
    recorder.didReceiveStep(type, time);
    maybeFail("didReceiveStep");
  }

  @Override
  public void updateBattery(float level) {
    recorder.updateBattery(level);
    maybeFail("updateBattery");
  }

  @Override
  public void logErrorPacketFromDevice(String message) {
    recorder.logErrorPacketFromDevice(message);
    maybeFail("logErrorPacketFromDevice");
  }
}
