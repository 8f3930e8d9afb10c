package com.quelton.tavrilo;

import com.quelton.tavrilo.harness.UpcallRecorder;
import java.util.ArrayList;
import java.util.List;

/** For the embedded-JVM test: the threads on which a method's upcalls arrived. */
public final class ThreadNames {
  private ThreadNames() {}

  public static String of(UpcallRecorder recorder, String method) {
    List<String> names = new ArrayList<>();
    for (UpcallRecorder.Upcall u : recorder.of(method)) names.add(u.thread.getName());
    return names.toString();
  }
}
