package com.quelton.tavrilo;

/** Receives each converted sample with its time (seconds since 1970-01-01 UTC). */
public interface TavriloDelegate {
  /** Processed BVP value (optical sensor counts after filtering). */
  void didReceiveBVP(float bvp, double timestamp);

  /** Skin conductance. */
  void didReceiveGSR(float gsr, double timestamp);

  /** Raw signed acceleration counts, -128..127. */
  void didReceiveAcceleration(int x, int y, int z, double timestamp);

  /** Skin temperature in degrees Celsius. */
  void didReceiveTemperature(float temperature, double timestamp);

  /** A button press, dated by the BVP clock. */
  void didReceiveTag(double timestamp);

  /** Battery level as a fraction 0..1. */
  void didReceiveBatteryLevel(float level, double timestamp);

  /** 1 when the wristband is on the wrist, 0 when it is off; only on a change. */
  void didUpdateOnWristStatus(int onWrist);
}
