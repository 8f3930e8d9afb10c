// A host string's UTF-8 characters for the length of one entry point; they
// are released on every path out of it.
#ifndef TAVRIC_BRIDGE_HOST_STRING_INTERNAL_H
#define TAVRIC_BRIDGE_HOST_STRING_INTERNAL_H

#include <jni.h>

namespace tavric::bridge {

class HostString {
 public:
  // A null string, or characters the VM could not provide (an exception is
  // then pending), leave get() null.
  HostString(JNIEnv *env, jstring text)
      : env_(env), text_(text), chars_(text != nullptr && !env->ExceptionCheck() ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  ~HostString() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  HostString(const HostString &) = delete;
  HostString &operator=(const HostString &) = delete;

  const char *get() const { return chars_; }

 private:
  JNIEnv *env_;
  jstring text_;
  const char *chars_;
};

}  // namespace tavric::bridge

#endif
