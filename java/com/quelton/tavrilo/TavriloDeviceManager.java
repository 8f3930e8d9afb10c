package com.quelton.tavrilo;

/** Receives the derived measures of a streaming run. */
public interface TavriloDeviceManager {
  /**
   * An accepted inter-beat interval in seconds, the time of the beat that
   * ends it (seconds since 1970) and its validity code (0 = valid, the only
   * code accepted intervals carry). {@code startTimestamp} is always 0.0: the
   * library has no IBI start time to report (the run's start is the time the
   * host gave afterStreamingStarts).
   */
  void didReceiveIBI(float ibi, double timestamp, int validity, double startTimestamp);

  /** One minute's MET, its step events, mean temperature, end time and length (60 s). */
  void didReceiveMET(float met, int steps, float temperature, float time, double period);

  /** A step event of the given counter type. */
  void didReceiveStep(int type, double time);

  /** Battery level as a fraction 0..1. */
  void updateBattery(float level);

  /** Reserved for device error reports. */
  void logErrorPacketFromDevice(String message);
}
