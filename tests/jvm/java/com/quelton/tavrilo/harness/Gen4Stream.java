package com.quelton.tavrilo.harness;

import java.util.Random;
import java.util.function.DoubleUnaryOperator;

/**
 * A generation-4 wristband streaming at a host rate of 64: BVP at 64 Hz (11
 * samples a packet), acceleration at 32 Hz (6), EDA at 4 Hz (6 pairs) and
 * temperature at 4 Hz (8), interleaved in the order the wristband sends them.
 * The pulse is a two-harmonic wave at a fixed heart rate on both optical
 * channels, the acceleration an arm swing at a fixed rate with sensor noise,
 * the EDA fast reading follows a caller-given profile over a fixed slow
 * reading, and the temperature is constant.
 */
public final class Gen4Stream {
  /** Receives each notification with its characteristic index. */
  public interface Sink {
    void packet(byte[] packet, int characteristicIndex);
  }

  private final double heartRateHz;
  private final double swingHz;
  private final DoubleUnaryOperator edaFast;
  private final int edaSlow;
  private final int temperatureRaw;
  private final Random noise = new Random(7);

  private long bvpSamples;
  private long accSamples;
  private long edaSamples;
  private long temperatureSamples;
  private int bvpSequence;
  private int accSequence;
  private int edaSequence;
  private int lastRed;
  private int lastGreen;
  private final int redBaseline = 2000;
  private final int greenBaseline = 3000;

  /**
   * @param heartRateBpm pulse rate of the BVP wave
   * @param swingHz arm-swing rate of the acceleration
   * @param edaFast fast EDA reading as a function of stream time (s)
   * @param edaSlow slow EDA reading, constant
   * @param temperatureRaw raw temperature, units of 0.02 K
   */
  public Gen4Stream(double heartRateBpm, double swingHz, DoubleUnaryOperator edaFast, int edaSlow,
      int temperatureRaw) {
    this.heartRateHz = heartRateBpm / 60.0;
    this.swingHz = swingHz;
    this.edaFast = edaFast;
    this.edaSlow = edaSlow;
    this.temperatureRaw = temperatureRaw;
  }

  private int pulse(double amplitude, double t) {
    double phase = 2.0 * Math.PI * heartRateHz * t;
    return (int) Math.round(amplitude * (Math.sin(phase) + 0.15 * Math.sin(2.0 * phase + 0.6)));
  }

  private int swing(double offset, double amplitude, double t) {
    double v = offset + amplitude * Math.sin(2.0 * Math.PI * swingHz * t) + 2.0 * noise.nextGaussian();
    return (int) Math.max(-128, Math.min(127, Math.round(v)));
  }

  private static int nextSequence(int sequence, int modulus) {
    return sequence % modulus + 1; // 1..modulus, never 0
  }

  private byte[] nextBvp() {
    int[] deltas = new int[22];
    for (int j = 0; j < 11; j++) {
      double t = (bvpSamples + j) / 64.0;
      int red = pulse(40.0, t) + redBaseline;
      int green = pulse(60.0, t) + greenBaseline;
      if (bvpSamples + j == 0) {
        // The sums start at zero: climb to the baseline over the first samples.
        red = 0;
        green = 0;
      }
      int dRed = Math.max(-64, Math.min(63, red - lastRed));
      int dGreen = Math.max(-64, Math.min(63, green - lastGreen));
      lastRed += dRed;
      lastGreen += dGreen;
      deltas[2 * j + 1] = dRed; // odd deltas: first sum, the red channel
      deltas[2 * j] = dGreen;
    }
    bvpSamples += 11;
    bvpSequence = nextSequence(bvpSequence, 63);
    return Gen4Packets.bvp(deltas, bvpSequence);
  }

  private byte[] nextAcc() {
    int[][] xyz = new int[6][];
    for (int i = 0; i < 6; i++) {
      double t = (accSamples + i) / 32.0;
      xyz[i] = new int[] {swing(-40, 25, t), swing(-5, 0, t), swing(10, 0, t)};
    }
    accSamples += 6;
    accSequence = nextSequence(accSequence, 255);
    return Gen4Packets.acc(xyz, accSequence);
  }

  private byte[] nextEda() {
    int[] fast = new int[6];
    int[] slow = new int[6];
    for (int i = 0; i < 6; i++) {
      fast[i] = (int) Math.round(edaFast.applyAsDouble((edaSamples + i) / 4.0));
      slow[i] = edaSlow;
    }
    edaSamples += 6;
    edaSequence = nextSequence(edaSequence, 255);
    return Gen4Packets.eda(fast, slow, edaSequence);
  }

  private byte[] nextTemperature() {
    int[] raw = new int[8];
    java.util.Arrays.fill(raw, temperatureRaw);
    temperatureSamples += 8;
    return Gen4Packets.temperature(raw);
  }

  /** Sends every packet whose first sample falls before stream time `until` (s). */
  public void emitUntil(double until, Sink sink) {
    while (true) {
      double bvp = bvpSamples / 64.0;
      double acc = accSamples / 32.0;
      double eda = edaSamples / 4.0;
      double temperature = temperatureSamples / 4.0;
      double next = Math.min(Math.min(bvp, acc), Math.min(eda, temperature));
      if (next >= until) return;
      if (next == bvp) {
        sink.packet(nextBvp(), Gen4Packets.BVP);
      } else if (next == acc) {
        sink.packet(nextAcc(), Gen4Packets.ACC);
      } else if (next == eda) {
        sink.packet(nextEda(), Gen4Packets.EDA);
      } else {
        sink.packet(nextTemperature(), Gen4Packets.TEMPERATURE);
      }
    }
  }

  /** Samples sent so far per stream: BVP, acceleration, EDA, temperature. */
  public long[] samplesSent() {
    return new long[] {bvpSamples, accSamples, edaSamples, temperatureSamples};
  }
}
