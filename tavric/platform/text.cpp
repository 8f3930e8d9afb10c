#include "tavric/platform/text.h"

int tavric_hasControlCharacter(const char *text, size_t length) {
  if (text == nullptr) return 0;
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return 1;
  }
  return 0;
}
