// Upcalls from a thread that the Java VM has never seen: the bridge must
// attach it for the one upcall and detach it again. A JVM started by this
// program (with -Xcheck:jni) hosts the harness recorder; the upcalls come from
// a std::thread, as they would from a native caller's own worker.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <thread>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/bridge/jni_entry_points_internal.h"
#include "tavric/bridge/upcalls_internal.h"

namespace {

using tavric::bridge::gBridge;

class ForeignThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::string classpath = std::string("-Djava.class.path=") + TAVRIC_HOST_CLASSPATH;
    JavaVMOption options[2] = {{const_cast<char *>(classpath.c_str()), nullptr},
                               {const_cast<char *>("-Xcheck:jni"), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    ASSERT_EQ(JNI_CreateJavaVM(&vm_, reinterpret_cast<void **>(&env_), &args), JNI_OK);
    ASSERT_EQ(JNI_OnLoad(vm_, nullptr), JNI_VERSION_1_6);
  }

  // -Xcheck:jni wants every call that can throw checked before the next one.
  bool threw() {
    if (!env_->ExceptionCheck()) return false;
    env_->ExceptionDescribe();
    env_->ExceptionClear();
    return true;
  }

  std::string text(jstring value) {
    const char *chars = env_->GetStringUTFChars(value, nullptr);
    std::string out(chars);
    env_->ReleaseStringUTFChars(value, chars);
    return out;
  }

  // The recorder's upcalls of one method, as "name[args]" texts.
  std::string recorded(jobject recorder, const char *method) {
    jclass cls = env_->GetObjectClass(recorder);
    jmethodID of = env_->GetMethodID(cls, "of", "(Ljava/lang/String;)Ljava/util/List;");
    jstring name = env_->NewStringUTF(method);
    jobject list = env_->CallObjectMethod(recorder, of, name);
    if (threw()) return "<exception>";
    jclass objectClass = env_->FindClass("java/lang/Object");
    jmethodID toString = env_->GetMethodID(objectClass, "toString", "()Ljava/lang/String;");
    auto listText = static_cast<jstring>(env_->CallObjectMethod(list, toString));
    if (threw()) return "<exception>";
    return text(listText);
  }

  // The name of the thread each upcall of a method came on, as a list text.
  std::string threadsOf(jobject recorder, const char *method) {
    jclass helper = env_->FindClass("com/quelton/tavrilo/ThreadNames");
    jmethodID names = env_->GetStaticMethodID(helper, "of", "(Lcom/quelton/tavrilo/harness/UpcallRecorder;Ljava/lang/String;)Ljava/lang/String;");
    jstring name = env_->NewStringUTF(method);
    auto namesText = static_cast<jstring>(env_->CallStaticObjectMethod(helper, names, recorder, name));
    if (threw()) return "<exception>";
    return text(namesText);
  }

  jobject newRecorder() {
    jclass cls = env_->FindClass("com/quelton/tavrilo/harness/UpcallRecorder");
    if (cls == nullptr) return nullptr;
    jobject recorder = env_->NewObject(cls, env_->GetMethodID(cls, "<init>", "()V"));
    return threw() ? nullptr : recorder;
  }

  static JavaVM *vm_;
  static JNIEnv *env_;
};

JavaVM *ForeignThread::vm_ = nullptr;
JNIEnv *ForeignThread::env_ = nullptr;

TEST_F(ForeignThread, AttachesForEachUpcallAndDetachesAfterwards) {
  jobject recorder = newRecorder();
  ASSERT_NE(recorder, nullptr);
  Java_com_quelton_tavrilo_TavriloCWrapper_init(env_, nullptr, recorder, recorder);
  ASSERT_FALSE(env_->ExceptionCheck());

  jint before = -1, between = -1, after = -1;
  std::thread worker([&] {
    void *env = nullptr;
    before = vm_->GetEnv(&env, JNI_VERSION_1_6);
    CallDelegate(gBridge.methods[tavric::bridge::kDidReceiveTag], 123.5);
    between = vm_->GetEnv(&env, JNI_VERSION_1_6);
    CallDeviceManager(gBridge.methods[tavric::bridge::kDidReceiveIBI], 0.75, 1700000000.25, 0, 0.0);
    after = vm_->GetEnv(&env, JNI_VERSION_1_6);
  });
  worker.join();

  EXPECT_EQ(before, JNI_EDETACHED);
  EXPECT_EQ(between, JNI_EDETACHED) << "the thread stays attached after the upcall";
  EXPECT_EQ(after, JNI_EDETACHED);
  EXPECT_EQ(recorded(recorder, "didReceiveTag"), "[didReceiveTag[123.5]]");
  EXPECT_EQ(recorded(recorder, "didReceiveIBI"), "[didReceiveIBI[0.75, 1.70000000025E9, 0.0, 0.0]]");
  const std::string threads = threadsOf(recorder, "didReceiveTag");
  EXPECT_EQ(threads.find("main"), std::string::npos) << threads;
  EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(ForeignThread, AHostExceptionOnAnAttachedThreadDoesNotOutliveTheUpcall) {
  jclass cls = env_->FindClass("com/quelton/tavrilo/ThrowingRecorder");
  ASSERT_NE(cls, nullptr);
  jobject thrower = env_->NewObject(cls, env_->GetMethodID(cls, "<init>", "()V"));
  ASSERT_FALSE(threw());
  Java_com_quelton_tavrilo_TavriloCWrapper_init(env_, nullptr, thrower, thrower);
  ASSERT_FALSE(env_->ExceptionCheck());
  jint after = -1;
  std::thread worker([&] {
    CallDelegate(gBridge.methods[tavric::bridge::kDidReceiveTag], 1.0);
    // A second upcall on a fresh attachment works: nothing was left pending.
    CallDelegate(gBridge.methods[tavric::bridge::kDidReceiveTag], 2.0);
    void *env = nullptr;
    after = vm_->GetEnv(&env, JNI_VERSION_1_6);
  });
  worker.join();
  EXPECT_EQ(after, JNI_EDETACHED);
  jfieldID calls = env_->GetFieldID(cls, "calls", "I");
  EXPECT_EQ(env_->GetIntField(thrower, calls), 2);
}

}  // namespace
