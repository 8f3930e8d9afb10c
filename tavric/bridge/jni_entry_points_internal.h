/* The load hook and the native methods of com.quelton.tavrilo.TavriloCWrapper,
 * exported under their JNI names. A test compiles this header together with
 * the header that javac generates from the host class, so a signature that
 * drifts from the Java declaration fails to build. Any host thread may call
 * them: they take turns on one lock, held through their upcalls, so an upcall
 * handler must not wait for another thread that calls in. */
#ifndef TAVRIC_BRIDGE_JNI_ENTRY_POINTS_INTERNAL_H
#define TAVRIC_BRIDGE_JNI_ENTRY_POINTS_INTERNAL_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps vm for the upcalls, logs "Loaded"; returns JNI_VERSION_1_6. */
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *reserved);

/* delegate, deviceManager: the host objects that receive the upcalls. Null
 * objects, or a host class without one of the twelve methods, leave the
 * earlier set-up as it was. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_init(JNIEnv *env, jobject wrapper, jobject delegate,
                                                                     jobject deviceManager);
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_resetCounters(JNIEnv *env, jobject wrapper);
/* rate: samples per second of the BVP stream (64 for the wristband); every
 * sample period is derived from it. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_setSampleRate(JNIEnv *env, jobject wrapper,
                                                                              jdouble rate);
/* deviceId: at most 255 bytes of UTF-8; a longer one leaves the record as it was. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_setDeviceInfo(
    JNIEnv *env, jobject wrapper, jstring deviceId, jint generation, jint version1, jint version2, jint version3,
    jint version4, jint version5, jint version6, jint extraCode);
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_setDeviceId(JNIEnv *env, jobject wrapper,
                                                                            jstring deviceId);
/* packet: the host's prefix byte and the 20-byte payload (21 bytes; 22 for
 * characteristic index 5). Shorter arrays are ignored. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_handlePacket(JNIEnv *env, jobject wrapper,
                                                                             jbyteArray packet,
                                                                             jint characteristicIndex);
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_beforeStreamingStarts(JNIEnv *env, jobject wrapper,
                                                                                      jstring baseFolder);
/* startTime: seconds since 1970-01-01 UTC. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_afterStreamingStarts(JNIEnv *env, jobject wrapper,
                                                                                     jstring runFolder,
                                                                                     jstring logFolder,
                                                                                     jstring runName,
                                                                                     jdouble startTime);
/* Closes the run's recording and writes and closes its raw packet log. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_closeFiles(JNIEnv *env, jobject wrapper);
/* Splits sourcePath into "<folder>/<name>.z01", ".z02", ... of chunkSize bytes
 * and "<folder>/<name>.zip" for the rest; the source is deleted only when
 * every part was written completely. */
JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_chunkZipFile(JNIEnv *env, jobject wrapper,
                                                                             jstring sourcePath, jint chunkSize,
                                                                             jstring folder, jstring name);

#ifdef __cplusplus
}
#endif

#endif
