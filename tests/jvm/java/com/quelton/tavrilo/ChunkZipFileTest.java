package com.quelton.tavrilo;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.Random;
import org.junit.BeforeClass;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/** Splitting an archive into the parts of a split ZIP, through the host entry point. */
public class ChunkZipFileTest {
  @Rule public TemporaryFolder temp = new TemporaryFolder();

  @BeforeClass
  public static void loadLibrary() {
    Library.load();
  }

  final TavriloCWrapper w = new TavriloCWrapper();

  byte[] source(File f, int size) throws IOException {
    byte[] bytes = new byte[size];
    new Random(size).nextBytes(bytes);
    Files.write(f.toPath(), bytes);
    return bytes;
  }

  static String[] sorted(File folder) {
    String[] names = folder.list();
    Arrays.sort(names);
    return names;
  }

  @Test
  public void partsConcatenateToTheSourceWhichIsThenDeleted() throws IOException {
    Object[][] cases = {
      // size, chunk, expected parts (besides "a.zip"), size of a.zip
      {2500, 1000, 2, 500},
      {2000, 1000, 2, 0},
      {999, 1000, 0, 999},
      {0, 1000, 0, 0},
      {101, 1, 101, 0}, // from part 100 on the number has three digits: a.z100, a.z101
    };
    for (Object[] c : cases) {
      int size = (int) c[0], chunk = (int) c[1], parts = (int) c[2], last = (int) c[3];
      File in = temp.newFolder();
      File out = temp.newFolder();
      File src = new File(in, "archive.zip");
      byte[] bytes = source(src, size);
      w.chunkZipFile(src.getPath(), chunk, out.getPath(), "a");
      String what = size + " bytes in chunks of " + chunk;
      assertFalse(what + ": source kept", src.exists());
      assertEquals(what, parts + 1, out.list().length);
      ByteArrayOutputStream joined = new ByteArrayOutputStream();
      for (int k = 1; k <= parts; k++) {
        File part = new File(out, String.format("a.z%02d", k));
        assertEquals(what + ": " + part.getName(), chunk, part.length());
        joined.write(Files.readAllBytes(part.toPath()));
      }
      File zip = new File(out, "a.zip");
      assertEquals(what + ": a.zip", last, zip.length());
      joined.write(Files.readAllBytes(zip.toPath()));
      assertArrayEquals(what, bytes, joined.toByteArray());
    }
  }

  @Test
  public void nothingIsWrittenOrDeletedWhenTheSplitCannotBeDone() throws IOException {
    File out = temp.newFolder("out");
    File src = temp.newFile("archive.zip");
    byte[] bytes = source(src, 300);
    // A missing source, a chunk size of 0 or less, and a part path of 160 characters.
    w.chunkZipFile(new File(temp.getRoot(), "missing.zip").getPath(), 100, out.getPath(), "a");
    w.chunkZipFile(src.getPath(), 0, out.getPath(), "a");
    w.chunkZipFile(src.getPath(), -5, out.getPath(), "a");
    String longName = "n".repeat(160 - out.getPath().length() - "/.zip".length());
    w.chunkZipFile(src.getPath(), 100, out.getPath(), longName);
    // Parts named like the source would overwrite it before it is read.
    w.chunkZipFile(src.getPath(), 100, temp.getRoot().getPath(), "archive");
    assertEquals(0, out.list().length);
    assertArrayEquals(new String[] {"archive.zip", "out"}, sorted(temp.getRoot()));
    assertArrayEquals(bytes, Files.readAllBytes(src.toPath()));

    // One character shorter, a path of 159 characters, is a working split.
    String fits = longName.substring(1);
    w.chunkZipFile(src.getPath(), 100, out.getPath(), fits);
    assertFalse(src.exists());
    assertEquals(4, out.list().length);
    assertEquals(159, new File(out, fits + ".zip").getPath().length());
  }
}
