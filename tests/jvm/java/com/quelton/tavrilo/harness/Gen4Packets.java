package com.quelton.tavrilo.harness;

/**
 * Encodes generation-4 wristband notifications as the host hands them to the
 * library: a prefix byte and the 20-byte payload, packed most significant bit
 * first. The prefix is the characteristic index, so a raw log says which
 * packet each record holds. A tag notification carries one more byte, since
 * the raw log takes its 21 bytes after the prefix.
 */
public final class Gen4Packets {
  public static final int BVP = 0;
  public static final int EDA = 1;
  public static final int ACC = 2;
  public static final int TEMPERATURE = 3;
  public static final int BATTERY = 4;
  public static final int TAG = 5;

  private Gen4Packets() {}

  private static byte[] packet(int index, int size) {
    byte[] p = new byte[size];
    p[0] = (byte) index;
    return p;
  }

  /** Writes the low `width` bits of value at payload bit `bit` (0 = MSB of byte 0). */
  private static void put(byte[] packet, int bit, int width, long value) {
    for (int i = 0; i < width; i++) {
      int b = bit + i;
      if (((value >>> (width - 1 - i)) & 1) != 0) packet[1 + b / 8] |= (byte) (0x80 >>> (b % 8));
    }
  }

  /** 22 deltas in -64..63 (pairs: even deltas feed the second sum, odd the first), sequence 1..63. */
  public static byte[] bvp(int[] deltas, int sequence) {
    if (deltas.length != 22) throw new IllegalArgumentException("22 deltas");
    byte[] p = packet(BVP, 21);
    for (int k = 0; k < 22; k++) {
      if (deltas[k] < -64 || deltas[k] > 63) throw new IllegalArgumentException("delta " + deltas[k]);
      put(p, 7 * k, 7, deltas[k] & 0x7F);
    }
    put(p, 154, 6, sequence & 0x3F);
    return p;
  }

  /** Six (fast, slow) pairs of 12-bit readings, sequence 1..255. */
  public static byte[] eda(int[] fast, int[] slow, int sequence) {
    byte[] p = packet(EDA, 21);
    for (int i = 0; i < 6; i++) {
      put(p, 24 * i, 12, fast[i] & 0xFFF);
      put(p, 24 * i + 12, 12, slow[i] & 0xFFF);
    }
    p[20] = (byte) sequence;
    return p;
  }

  /** Six samples of three signed counts (-128..127), sequence 1..255. */
  public static byte[] acc(int[][] xyz, int sequence) {
    byte[] p = packet(ACC, 21);
    for (int i = 0; i < 6; i++) {
      for (int a = 0; a < 3; a++) p[1 + 3 * i + a] = (byte) xyz[i][a];
    }
    p[20] = (byte) sequence;
    return p;
  }

  /** Eight raw temperatures (units of 0.02 K), 16-bit little-endian. */
  public static byte[] temperature(int[] raw) {
    byte[] p = packet(TEMPERATURE, 21);
    for (int i = 0; i < 8; i++) {
      p[1 + 2 * i] = (byte) raw[i];
      p[2 + 2 * i] = (byte) (raw[i] >> 8);
    }
    return p;
  }

  /** Sixteen 10-bit battery readings. */
  public static byte[] battery(int[] raw) {
    byte[] p = packet(BATTERY, 21);
    for (int k = 0; k < 16; k++) put(p, 10 * k, 10, raw[k] & 0x3FF);
    return p;
  }

  /** A tag: one 32-bit little-endian word. */
  public static byte[] tag(long word) {
    byte[] p = packet(TAG, 22);
    for (int i = 0; i < 4; i++) p[1 + i] = (byte) (word >>> (8 * i));
    return p;
  }
}
