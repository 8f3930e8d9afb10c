package com.quelton.tavrilo;

import static org.junit.Assert.assertEquals;

import com.quelton.tavrilo.harness.PacketFile;
import com.quelton.tavrilo.harness.UpcallRecorder;
import java.io.File;
import java.io.IOException;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * Entry points called before what they depend on. Runs alone in its JVM so
 * that init has never been called; the runner checks that each mistake is
 * reported exactly once although it is made twice.
 */
public class OutOfOrderTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @Test
  public void eachCallBeforeItsTimeIsIgnored() throws IOException {
    Library.load();
    TavriloCWrapper w = new TavriloCWrapper();
    File logs = temp.newFolder("logs");
    byte[] bvp = PacketFile.named("gen4_rest").nth(PacketFile.BVP, 0);
    w.setSampleRate(64);
    w.setDeviceInfo("AB0001", 4, 1, 2, 3, 4, 5, 6, 0);
    for (int twice = 0; twice < 2; twice++) {
      w.resetCounters();
      w.handlePacket(bvp, PacketFile.BVP);
      w.beforeStreamingStarts(temp.getRoot().getPath());
      w.afterStreamingStarts("run", logs.getPath(), "early", 0);
      w.closeFiles();
    }
    UpcallRecorder recorder = new UpcallRecorder();
    w.init(recorder, recorder);
    w.resetCounters();
    w.handlePacket(bvp, PacketFile.BVP);
    w.afterStreamingStarts("run", logs.getPath(), "early", 0);
    w.closeFiles();
    assertEquals(0, logs.list().length);

    // A device manager without its recording set-up takes no packets.
    w.beforeStreamingStarts(temp.getRoot().getPath());
    w.handlePacket(bvp, PacketFile.BVP);
    assertEquals(0, recorder.all().size());

    w.afterStreamingStarts("run", logs.getPath(), "onTime", 0);
    w.handlePacket(bvp, PacketFile.BVP);
    assertEquals(11, recorder.of("didReceiveBVP").size());
    w.closeFiles();
    assertEquals(2 * 21, new File(logs, "AB0001_onTime.log").length());
  }
}
