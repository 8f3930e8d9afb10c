package com.quelton.tavrilo;

/**
 * The native face of libtavric. The host loads the library first
 * ({@code System.loadLibrary("tavric")} on the phone, {@code System.load} with
 * an absolute path elsewhere), then calls {@link #init}, describes the
 * wristband, and brackets each streaming run with
 * {@link #beforeStreamingStarts}, {@link #afterStreamingStarts} and
 * {@link #closeFiles}, handing every notification to {@link #handlePacket} in
 * between. Results come back through the delegate and the device manager, on
 * the thread that called in. Any thread may call: calls take turns on one
 * lock held through their upcalls, so an upcall handler must not wait for
 * another thread that calls in.
 *
 * <p>Besides the methods of its two interfaces, a host may declare these, on
 * the device-manager object or on the delegate; {@link #init} looks them up
 * and calls those it finds:
 * <ul>
 *   <li>{@code void didReceiveHeartRate(float bpm, int quality, double timestamp)}: every heart rate of the
 *       default estimator;
 *   <li>{@code void didReceiveRobustHeartRate(float bpm, float confidence, int status, double timestamp)}:
 *       every 2 s, the motion-robust tracker's rate (NaN with a nonzero status when it has none; confidence 0..1);
 *   <li>{@code void didReceiveRobustIbi(float ibi, int flags, double timestamp)}: each corrected inter-beat
 *       interval in seconds with its correction flags (0 for a clean one);
 *   <li>{@code void didReceiveRobustSteps(int steps, float cadence, double timestamp)}: every 2 s, the steps of
 *       the interval and the cadence in steps per minute;
 *   <li>{@code void didReceiveRespiration(float rate, float quality, int reason, double timestamp)}: every 5 s,
 *       the breathing rate (breaths per minute) of the 32 s before timestamp, NaN with a nonzero reason when
 *       there is none (the reasons of respiration.csv, in order: 1 acquiring, 2 off the wrist, 3 no signal,
 *       4 motion, 5 low quality, 6 few beats, 7 disagree); quality 0..1.
 * </ul>
 * Declaring one of the four robust methods switches the motion-robust analytics on for the runs that start
 * after that init; the default analytics and their upcalls stay exactly as they are.
 */
public final class TavriloCWrapper {
  /** Routes all later upcalls to these two objects; a fresh packet decoder. */
  public native void init(TavriloDelegate delegate, TavriloDeviceManager deviceManager);

  /** The decoders forget the packet sequence. */
  public native void resetCounters();

  /** BVP samples per second (64); every sample period follows from it. */
  public native void setSampleRate(double rate);

  /** Generation 3 or 4; any other value makes the decoder ignore packets. */
  public native void setDeviceInfo(String deviceId, int generation, int version1, int version2, int version3,
      int version4, int version5, int version6, int extraCode);

  /** Replaces the device ID only. */
  public native void setDeviceId(String deviceId);

  /**
   * One notification: the prefix byte and the 20-byte payload, 21 bytes (22
   * for characteristic 5, the tag). Shorter arrays are ignored.
   */
  public native void handlePacket(byte[] packet, int characteristicIndex);

  /** A new run: new per-run state, taking the device description given so far. */
  public native void beforeStreamingStarts(String baseFolder);

  /**
   * Opens the run's raw packet log "logFolder/deviceId_runName.log".
   *
   * @param startTime seconds since 1970-01-01 UTC
   */
  public native void afterStreamingStarts(String runFolder, String logFolder, String runName, double startTime);

  /** Ends the run's recording and writes out the raw packet log. */
  public native void closeFiles();

  /**
   * Splits a file into folder/name.z01, .z02, ... of chunkSize bytes and
   * folder/name.zip with the rest; the source is deleted once every part is
   * written.
   */
  public native void chunkZipFile(String sourcePath, int chunkSize, String folder, String name);
}
