// The upcall path against a stand-in Java VM whose behaviour each test sets:
// attached or not, attach failing, an exception pending or raised.
#include <gtest/gtest.h>
#include <jni.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/bridge/upcalls_internal.h"

namespace {

using tavric::bridge::gBridge;

// SetUp fills in only the table entries listed there. The others stay null, so an upcall path that
// starts to use another JNI function needs its own entry here.
struct FakeVm {
  JNIInvokeInterface_ invoke{};
  JNINativeInterface_ native{};
  JavaVM vm{};
  JNIEnv env{};
  bool attached = false;
  jint attachResult = JNI_OK;
  bool pending = false;
  bool raiseOnCall = false;
  int attaches = 0, detaches = 0, calls = 0, clears = 0;
  // Each call overwrites this, so after several upcalls it holds the argument of the last one.
  double firstArgument = 0.0;
};

// JNI table entries are plain function pointers without user data, so the fakes reach the running
// test's state through this pointer.
FakeVm *fake = nullptr;

jint getEnv(JavaVM *, void **env, jint) {
  if (!fake->attached) return JNI_EDETACHED;
  *env = &fake->env;
  return JNI_OK;
}
// A failed attempt is counted too, but leaves attached false, so the next GetEnv reports a
// detached thread again.
jint attach(JavaVM *, void **env, void *) {
  ++fake->attaches;
  if (fake->attachResult != JNI_OK) return fake->attachResult;
  fake->attached = true;
  *env = &fake->env;
  return JNI_OK;
}
jint detach(JavaVM *) {
  ++fake->detaches;
  fake->attached = false;
  return JNI_OK;
}
jboolean exceptionCheck(JNIEnv *) { return fake->pending ? JNI_TRUE : JNI_FALSE; }
void exceptionDescribe(JNIEnv *) {}
void exceptionClear(JNIEnv *) {
  ++fake->clears;
  fake->pending = false;
}
// The variadic JNIEnv::CallVoidMethod forwards to this entry. It reads one jdouble, so a method
// driven through the fake must take a double as its first argument.
void callVoidMethodV(JNIEnv *, jobject, jmethodID, va_list args) {
  ++fake->calls;
  fake->firstArgument = va_arg(args, jdouble);
  if (fake->raiseOnCall) fake->pending = true;
}

class Upcalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // gBridge is shared by the whole process. Copying it here and restoring it in TearDown keeps
    // pointers into this fixture from outliving it.
    saved_ = gBridge;
    fake = &vm_;
    vm_.invoke.GetEnv = getEnv;
    vm_.invoke.AttachCurrentThread = attach;
    vm_.invoke.DetachCurrentThread = detach;
    vm_.native.ExceptionCheck = exceptionCheck;
    vm_.native.ExceptionDescribe = exceptionDescribe;
    vm_.native.ExceptionClear = exceptionClear;
    vm_.native.CallVoidMethodV = callVoidMethodV;
    vm_.vm.functions = &vm_.invoke;
    vm_.env.functions = &vm_.native;
    gBridge.javaVM = &vm_.vm;
    // The references and method ids are just distinct non-null addresses. The fake never looks
    // behind them.
    gBridge.delegateRef = reinterpret_cast<jobject>(&delegate_);
    gBridge.deviceManagerRef = reinterpret_cast<jobject>(&manager_);
  }
  void TearDown() override {
    gBridge = saved_;
    fake = nullptr;
  }
  jmethodID someMethod() { return reinterpret_cast<jmethodID>(&method_); }

  FakeVm vm_;
  tavric::bridge::BridgeState saved_;
  int delegate_ = 0, manager_ = 0, method_ = 0;
};

TEST_F(Upcalls, AnAttachedThreadCallsStraightThrough) {
  vm_.attached = true;
  CallDelegate(someMethod(), 2.5);
  CallDeviceManager(someMethod(), 3.5);
  EXPECT_EQ(vm_.calls, 2);
  EXPECT_EQ(vm_.firstArgument, 3.5);
  EXPECT_EQ(vm_.attaches, 0);
  EXPECT_EQ(vm_.detaches, 0);
}

// Two upcalls give two attaches and two detaches, so an attachment must not be kept from one
// upcall to the next.
TEST_F(Upcalls, AnUnknownThreadIsAttachedForOneUpcallAndDetachedAfterIt) {
  CallDelegate(someMethod(), 1.0);
  CallDelegate(someMethod(), 2.0);
  EXPECT_EQ(vm_.calls, 2);
  EXPECT_EQ(vm_.attaches, 2);
  EXPECT_EQ(vm_.detaches, 2);
  EXPECT_FALSE(vm_.attached);
}

// JNI_ENOMEM is -4, the number expected in the log. No detach may follow, since the thread never
// became attached.
TEST_F(Upcalls, AFailedAttachSkipsTheUpcallAndSaysWhy) {
  vm_.attachResult = JNI_ENOMEM;
  testing::internal::CaptureStderr();
  CallDeviceManager(someMethod(), 1.0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vm_.calls, 0);
  EXPECT_EQ(vm_.detaches, 0);
  EXPECT_EQ(log, "TAVR_C: Failed to attach (-4)\n");
}

// The first call raises the exception. The second finds it pending and must stop before calling,
// which leaves the count at 1.
TEST_F(Upcalls, APendingHostExceptionSkipsLaterUpcallsUntilTheHostSeesIt) {
  vm_.attached = true;
  vm_.raiseOnCall = true;
  CallDelegate(someMethod(), 1.0);
  CallDelegate(someMethod(), 2.0);
  EXPECT_EQ(vm_.calls, 1);
  EXPECT_TRUE(vm_.pending) << "the host's own thread keeps its exception";
  EXPECT_EQ(vm_.clears, 0);
}

TEST_F(Upcalls, AnExceptionOnAThreadAttachedForTheUpcallIsClearedBeforeDetaching) {
  vm_.raiseOnCall = true;
  CallDelegate(someMethod(), 1.0);
  EXPECT_EQ(vm_.calls, 1);
  EXPECT_EQ(vm_.clears, 1);
  EXPECT_EQ(vm_.detaches, 1);
}

TEST_F(Upcalls, NothingIsCalledBeforeInitOrWithoutAVm) {
  // The thread is attached, so only the missing pieces can stop the calls: first the delegate
  // reference, then the method id, then the VM.
  vm_.attached = true;
  gBridge.delegateRef = nullptr;
  CallDelegate(someMethod(), 1.0);
  CallDeviceManager(nullptr, 1.0);
  gBridge.javaVM = nullptr;
  CallDeviceManager(someMethod(), 1.0);
  EXPECT_EQ(vm_.calls, 0);
}

TEST_F(Upcalls, SampleCallbacksWithoutADeviceManagerDoNothing) {
  // With an attached thread, zero calls can only come from the missing device manager, not from a
  // failed attach.
  vm_.attached = true;
  gBridge.deviceManager = nullptr;
  cDelegate_addSampleToBvp(nullptr, 1, 2);
  cDelegate_addSampleToGsr(nullptr, 1, 2);
  cDelegate_addSampleToAcc(nullptr, 1, 2, 3);
  cDelegate_addSampleToSt(nullptr, 15000);
  cDelegate_addSampleToTag(nullptr, 1);
  cDelegate_addSampleToBattery(nullptr, 900);
  EXPECT_EQ(vm_.calls, 0);
}

TEST(OnWristRule, OneThresholdAtFifteenThousandthsWithoutHysteresis) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    float g;
    int state;
  };
  // From the off state at the start of a run.
  const Step steps[] = {{0.010f, 0}, {0.020f, 1}, {0.020f, 1}, {0.014f, 0}, {0.015f, 1},
                        {nan, 1},    {0.0149999f, 0}, {nan, 0}, {1e30f, 1}, {0.0f, 0}};
  // Each result is fed into the next step, so the order of the table matters. 0.015 itself counts
  // as on, and NaN keeps whichever state came before: 1 the first time, 0 the second.
  int state = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.g);
    state = tavric_onWristStateAfter(state, s.g);
    EXPECT_EQ(state, s.state);
  }
}

}  // namespace
