package com.quelton.tavrilo.tools;

import com.quelton.tavrilo.TavriloCWrapper;
import com.quelton.tavrilo.TavriloDelegate;
import com.quelton.tavrilo.TavriloDeviceManager;
import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * Streams a recorded packet stream through the library exactly as the app
 * does: one host object that is both delegate and device manager, the device
 * description, a streaming run, every notification through handlePacket in
 * arrival order, closeFiles. The library writes the run's raw packet log
 * ("logFolder/deviceId_runName.log"); every upcall the host receives is
 * written as CSV into the upcalls folder, so the live values can be set
 * beside an offline decode of the log. The host declares the optional
 * methods too, so a run gets both analytics paths, as an app that asks for
 * the motion-robust one.
 *
 * <p>Host arrays: the prefix byte is the characteristic index, and a tag array
 * has 22 bytes, the last one 0, so that the log says which packet each record
 * holds. The packet stream file carries the arrays so made.
 */
public final class StreamRecording implements TavriloDelegate, TavriloDeviceManager {
  private static final String USAGE =
      "usage: StreamRecording --library libtavric.so --packets FILE --log-folder DIR --run-name NAME"
          + " --upcalls DIR [--speed X]\n"
          + "  --speed X  pace the packets at X times real time (default 0: as fast as the library takes them)";

  private final Csv bvp;
  private final Csv gsr;
  private final Csv acc;
  private final Csv temperature;
  private final Csv battery;
  private final Csv tags;
  private final Csv onWrist;
  private final Csv ibi;
  private final Csv met;
  private final Csv steps;
  private final Csv batteryUpdates;
  private final Csv heartRate;
  private final Csv robustHeartRate;
  private final Csv robustIbi;
  private final Csv robustSteps;
  // The on-wrist upcall carries no time; the bridge makes it right after the
  // EDA upcall whose conductance crossed the threshold, so that sample dates it.
  private double lastGsrTimestamp;

  /** One CSV file of upcalls; floats as Java prints them, which read back exactly. */
  private static final class Csv implements AutoCloseable {
    private final BufferedWriter out;
    private long rows;

    Csv(Path folder, String name, String header) throws IOException {
      out = Files.newBufferedWriter(folder.resolve(name), StandardCharsets.UTF_8);
      out.write(header);
      out.write('\n');
    }

    void row(Object... fields) {
      try {
        for (int i = 0; i < fields.length; i++) {
          if (i > 0) out.write(',');
          out.write(String.valueOf(fields[i]));
        }
        out.write('\n');
        rows++;
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    }

    @Override
    public void close() throws IOException {
      out.close();
    }
  }

  private StreamRecording(Path folder) throws IOException {
    Files.createDirectories(folder);
    bvp = new Csv(folder, "bvp.csv", "time,bvp");
    gsr = new Csv(folder, "eda.csv", "time,conductance_uS");
    acc = new Csv(folder, "acc.csv", "time,x,y,z");
    temperature = new Csv(folder, "temperature.csv", "time,temperature_C");
    battery = new Csv(folder, "battery.csv", "time,level");
    tags = new Csv(folder, "tags.csv", "time");
    onWrist = new Csv(folder, "on_wrist.csv", "time,on_wrist");
    ibi = new Csv(folder, "ibi.csv", "time,ibi_s,validity,start");
    met = new Csv(folder, "met_minutes.csv", "time_float,met,step_events,temperature_C,period");
    steps = new Csv(folder, "steps.csv", "time,type");
    batteryUpdates = new Csv(folder, "battery_updates.csv", "level");
    heartRate = new Csv(folder, "heart_rate.csv", "time,hr_bpm,quality");
    robustHeartRate = new Csv(folder, "robust_heart_rate.csv", "time,hr_bpm,confidence,status");
    robustIbi = new Csv(folder, "robust_ibi.csv", "time,ibi_s,flag");
    robustSteps = new Csv(folder, "robust_steps.csv", "time,steps,cadence_spm");
  }

  private void close() throws IOException {
    for (Csv c : new Csv[] {bvp, gsr, acc, temperature, battery, tags, onWrist, ibi, met, steps, batteryUpdates,
        heartRate, robustHeartRate, robustIbi, robustSteps}) {
      c.close();
    }
  }

  @Override
  public void didReceiveBVP(float value, double timestamp) {
    bvp.row(timestamp, value);
  }

  @Override
  public void didReceiveGSR(float value, double timestamp) {
    gsr.row(timestamp, value);
    lastGsrTimestamp = timestamp;
  }

  @Override
  public void didReceiveAcceleration(int x, int y, int z, double timestamp) {
    acc.row(timestamp, x, y, z);
  }

  @Override
  public void didReceiveTemperature(float value, double timestamp) {
    temperature.row(timestamp, value);
  }

  @Override
  public void didReceiveTag(double timestamp) {
    tags.row(timestamp);
  }

  @Override
  public void didReceiveBatteryLevel(float level, double timestamp) {
    battery.row(timestamp, level);
  }

  @Override
  public void didUpdateOnWristStatus(int status) {
    onWrist.row(lastGsrTimestamp, status);
  }

  @Override
  public void didReceiveIBI(float value, double timestamp, int validity, double startTimestamp) {
    ibi.row(timestamp, value, validity, startTimestamp);
  }

  @Override
  public void didReceiveMET(float value, int stepEvents, float meanTemperature, float time, double period) {
    met.row(time, value, stepEvents, meanTemperature, period);
  }

  @Override
  public void didReceiveStep(int type, double time) {
    steps.row(time, type);
  }

  @Override
  public void updateBattery(float level) {
    batteryUpdates.row(level);
  }

  @Override
  public void logErrorPacketFromDevice(String message) {}

  // The optional host methods: declaring them gets the default estimator's
  // heart rate and switches the motion-robust analytics on for the run.

  public void didReceiveHeartRate(float bpm, int quality, double timestamp) {
    heartRate.row(timestamp, bpm, quality);
  }

  public void didReceiveRobustHeartRate(float bpm, float confidence, int status, double timestamp) {
    robustHeartRate.row(timestamp, Float.isNaN(bpm) ? "" : bpm, confidence, status);
  }

  public void didReceiveRobustIbi(float ibi, int flags, double timestamp) {
    robustIbi.row(timestamp, ibi, flags);
  }

  public void didReceiveRobustSteps(int steps, float cadence, double timestamp) {
    robustSteps.row(timestamp, steps, cadence);
  }

  /** The packet stream file of tavric-simulate: '#' key=value lines, then "index HEX" per packet. */
  private static final class PacketStream {
    String deviceId = "";
    int generation;
    int[] versions = new int[6];
    double startTime;
    double sampleRate = 64;
    final List<byte[]> packets = new ArrayList<>();
    final List<Integer> indices = new ArrayList<>();

    static PacketStream read(Path path) throws IOException {
      PacketStream s = new PacketStream();
      boolean haveGeneration = false;
      int number = 0;
      try (BufferedReader in = Files.newBufferedReader(path, StandardCharsets.US_ASCII)) {
        for (String line; (line = in.readLine()) != null; ) {
          number++;
          line = line.strip();
          if (line.isEmpty()) continue;
          if (line.startsWith("#")) {
            String body = line.substring(1).strip();
            int eq = body.indexOf('=');
            if (eq < 0) continue;
            String key = body.substring(0, eq).strip();
            String value = body.substring(eq + 1).strip();
            switch (key) {
              case "generation":
                s.generation = Integer.parseInt(value);
                haveGeneration = true;
                break;
              case "device_id":
                s.deviceId = value;
                break;
              case "versions":
                String[] v = value.split(",");
                if (v.length != 6) throw new IOException(path + ":" + number + ": expected six versions");
                for (int i = 0; i < 6; i++) s.versions[i] = Integer.parseInt(v[i].strip());
                break;
              case "start_time":
                s.startTime = Double.parseDouble(value);
                break;
              case "sample_rate":
                s.sampleRate = Double.parseDouble(value);
                break;
              default:
                break;
            }
            continue;
          }
          String[] fields = line.split("\\s+", 2);
          if (fields.length != 2) throw new IOException(path + ":" + number + ": expected an index and hex bytes");
          int index = Integer.parseInt(fields[0]);
          String hex = fields[1].replaceAll("\\s", "");
          if (hex.length() % 2 != 0) throw new IOException(path + ":" + number + ": odd number of hex digits");
          byte[] bytes = new byte[hex.length() / 2];
          for (int i = 0; i < bytes.length; i++) {
            bytes[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
          }
          s.indices.add(index);
          s.packets.add(bytes);
        }
      }
      if (!haveGeneration) throw new IOException(path + ": no '# generation=' line");
      return s;
    }
  }

  public static void main(String[] args) throws Exception {
    String library = null;
    String packets = null;
    String logFolder = null;
    String runName = null;
    String upcalls = null;
    double speed = 0;
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      if (i + 1 >= args.length) {
        System.err.println(USAGE);
        System.exit(2);
      }
      switch (a) {
        case "--library":
          library = args[++i];
          break;
        case "--packets":
          packets = args[++i];
          break;
        case "--log-folder":
          logFolder = args[++i];
          break;
        case "--run-name":
          runName = args[++i];
          break;
        case "--upcalls":
          upcalls = args[++i];
          break;
        case "--speed":
          speed = Double.parseDouble(args[++i]);
          break;
        default:
          System.err.println("unknown option " + a + "\n" + USAGE);
          System.exit(2);
      }
    }
    if (library == null || packets == null || logFolder == null || runName == null || upcalls == null) {
      System.err.println(USAGE);
      System.exit(2);
    }

    PacketStream stream = PacketStream.read(Paths.get(packets));
    System.load(new File(library).getAbsolutePath());
    Files.createDirectories(Paths.get(logFolder));
    StreamRecording host = new StreamRecording(Paths.get(upcalls));
    TavriloCWrapper wrapper = new TavriloCWrapper();
    wrapper.init(host, host);
    wrapper.setSampleRate(stream.sampleRate);
    int[] v = stream.versions;
    wrapper.setDeviceInfo(stream.deviceId, stream.generation, v[0], v[1], v[2], v[3], v[4], v[5], 0);
    wrapper.beforeStreamingStarts(logFolder);
    wrapper.afterStreamingStarts("live", logFolder, runName, stream.startTime);

    // Arrival pacing: the stream file keeps the order only, so packets are
    // spread evenly over the recording's length estimated from its BVP packets.
    long bvpPackets = stream.indices.stream().filter(k -> k == 0).count();
    double seconds = bvpPackets * (stream.generation == 2 ? 4 : 11) / stream.sampleRate;
    double perPacketNanos = speed > 0 && !stream.packets.isEmpty() ? seconds / speed / stream.packets.size() * 1e9 : 0;
    long began = System.nanoTime();
    for (int i = 0; i < stream.packets.size(); i++) {
      if (perPacketNanos > 0) {
        long due = began + (long) (i * perPacketNanos);
        long wait = due - System.nanoTime();
        if (wait > 0) Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
      }
      wrapper.handlePacket(stream.packets.get(i), stream.indices.get(i));
    }
    wrapper.closeFiles();
    host.close();
    double took = (System.nanoTime() - began) / 1e9;
    System.err.printf(
        "streamed %d packets (%.0f s of recording) through the JVM host in %.1f s; log: %s/%s_%s.log%n",
        stream.packets.size(), seconds, took, logFolder, stream.deviceId, runName);
  }
}
