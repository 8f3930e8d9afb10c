/* Visibility and linkage for the public C surface of libtavric. */
#ifndef TAVRIC_EXPORT_H
#define TAVRIC_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TAVRIC_API __attribute__((visibility("default")))
#else
#define TAVRIC_API
#endif

#ifdef __cplusplus
#define TAVRIC_BEGIN_DECLS extern "C" {
#define TAVRIC_END_DECLS }
#else
#define TAVRIC_BEGIN_DECLS
#define TAVRIC_END_DECLS
#endif

#endif
