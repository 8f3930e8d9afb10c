package com.quelton.tavrilo.harness;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A recording of the project's wristband simulator as the JVM tests stream
 * it: the packet stream file tavric-simulate wrote (the host arrays in
 * arrival order, each with its characteristic index) and, when there is one,
 * the ground-truth CSV beside it. The build writes the recordings the tests
 * name into the folder of the environment variable TAVRIC_JVM_PACKETS.
 */
public final class PacketFile {
  public static final int BVP = 0;
  public static final int EDA = 1;
  public static final int ACC = 2;
  public static final int TEMPERATURE = 3;
  public static final int BATTERY = 4;
  public static final int TAG = 5;

  /** Receives each notification with its characteristic index. */
  public interface Sink {
    void packet(byte[] packet, int characteristicIndex);
  }

  /** One row of the truth: seconds since the recording started, and the value. */
  public static final class Timed {
    public final double time;
    public final double value;

    Timed(double time, double value) {
      this.time = time;
      this.value = value;
    }
  }

  private final List<byte[]> packets = new ArrayList<>();
  private final List<Integer> indices = new ArrayList<>();
  private final Map<String, List<Timed>> truth = new HashMap<>();

  private PacketFile() {}

  /** The folder of the build's recordings. */
  public static Path folder() {
    String dir = System.getenv("TAVRIC_JVM_PACKETS");
    if (dir == null) throw new IllegalStateException("TAVRIC_JVM_PACKETS=<folder of the simulated recordings> is required");
    return Paths.get(dir);
  }

  /** Reads NAME.packets and, if present, NAME.csv from the build's folder. */
  public static PacketFile named(String name) {
    try {
      PacketFile f = new PacketFile();
      f.readPackets(folder().resolve(name + ".packets"));
      Path csv = folder().resolve(name + ".csv");
      if (Files.exists(csv)) f.readTruth(csv);
      return f;
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  private void readPackets(Path path) throws IOException {
    int number = 0;
    try (BufferedReader in = Files.newBufferedReader(path, StandardCharsets.US_ASCII)) {
      for (String line; (line = in.readLine()) != null; ) {
        number++;
        line = line.strip();
        if (line.isEmpty() || line.startsWith("#")) continue;
        String[] fields = line.split("\\s+", 2);
        if (fields.length != 2 || fields[1].length() % 2 != 0) {
          throw new IOException(path + ":" + number + ": expected an index and hex bytes");
        }
        byte[] bytes = new byte[fields[1].length() / 2];
        for (int i = 0; i < bytes.length; i++) {
          bytes[i] = (byte) Integer.parseInt(fields[1].substring(2 * i, 2 * i + 2), 16);
        }
        indices.add(Integer.parseInt(fields[0]));
        packets.add(bytes);
      }
    }
  }

  private void readTruth(Path path) throws IOException {
    try (BufferedReader in = Files.newBufferedReader(path, StandardCharsets.US_ASCII)) {
      in.readLine(); // time_s,kind,value
      for (String line; (line = in.readLine()) != null; ) {
        String[] f = line.split(",");
        if (f.length != 3) continue;
        truth.computeIfAbsent(f[1], k -> new ArrayList<>())
            .add(new Timed(Double.parseDouble(f[0]), Double.parseDouble(f[2])));
      }
    }
  }

  public int size() {
    return packets.size();
  }

  /** A copy of packet k (arrival order), so a test may change it. */
  public byte[] packet(int k) {
    return packets.get(k).clone();
  }

  public int index(int k) {
    return indices.get(k);
  }

  /** A copy of the n-th packet (from 0) of one characteristic. */
  public byte[] nth(int characteristic, int n) {
    int seen = 0;
    for (int k = 0; k < packets.size(); k++) {
      if (indices.get(k) == characteristic && seen++ == n) return packet(k);
    }
    throw new IllegalArgumentException("the recording has no packet " + n + " of index " + characteristic);
  }

  /** Sends every packet, in arrival order. */
  public void emit(Sink sink) {
    for (int k = 0; k < packets.size(); k++) sink.packet(packet(k), indices.get(k));
  }

  /** The truth rows of one kind (hr, beat, step, temperature, battery, ...), in time order. */
  public List<Timed> truth(String kind) {
    return Collections.unmodifiableList(truth.getOrDefault(kind, List.of()));
  }

  /** Mean of the truth rows of a kind with from &lt; time &lt;= to. */
  public double meanOf(String kind, double from, double to) {
    double sum = 0;
    int n = 0;
    for (Timed t : truth(kind)) {
      if (t.time > from && t.time <= to) {
        sum += t.value;
        n++;
      }
    }
    return n > 0 ? sum / n : Double.NaN;
  }

  @Override
  public String toString() {
    return packets.size() + " packets, truth " + Arrays.toString(truth.keySet().toArray());
  }
}
