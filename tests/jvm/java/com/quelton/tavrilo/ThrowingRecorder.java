package com.quelton.tavrilo;

/** A host whose tag and BVP handlers fail: counts the calls, then throws. */
public class ThrowingRecorder implements TavriloDelegate, TavriloDeviceManager {
  public int calls;

  @Override
  public void didReceiveTag(double timestamp) {
    calls++;
    throw new IllegalStateException("host failure in didReceiveTag");
  }

  @Override
  public void didReceiveBVP(float bvp, double timestamp) {
    calls++;
    throw new IllegalStateException("host failure in didReceiveBVP");
  }

  @Override public void didReceiveGSR(float gsr, double timestamp) {}
  @Override public void didReceiveAcceleration(int x, int y, int z, double timestamp) {}
  @Override public void didReceiveTemperature(float temperature, double timestamp) {}
  @Override public void didReceiveBatteryLevel(float level, double timestamp) {}
  @Override public void didUpdateOnWristStatus(int onWrist) {}
  @Override public void didReceiveIBI(float ibi, double timestamp, int validity, double startTimestamp) {}
  @Override public void didReceiveMET(float met, int steps, float temperature, float time, double period) {}
  @Override public void didReceiveStep(int type, double time) {}
  @Override public void updateBattery(float level) {}
  @Override public void logErrorPacketFromDevice(String message) {}
}
