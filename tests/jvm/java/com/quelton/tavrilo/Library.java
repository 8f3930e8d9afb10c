package com.quelton.tavrilo;

/** Loads the library under test once per JVM, by the absolute path CTest passes. */
final class Library {
  private static boolean loaded;

  private Library() {}

  static synchronized void load() {
    if (loaded) return;
    String path = System.getProperty("tavric.library");
    if (path == null) throw new IllegalStateException("-Dtavric.library=<path of libtavric.so> is required");
    System.load(path);
    loaded = true;
  }
}
