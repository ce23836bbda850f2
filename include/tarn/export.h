// Symbol export switch for the base library (libzor.so / zor.dll).
#ifndef TARN_EXPORT_H_
#define TARN_EXPORT_H_

#if defined(_WIN32)
#if defined(ZOR_BUILDING)
#define ZOR_API __declspec(dllexport)
#else
#define ZOR_API __declspec(dllimport)
#endif
#else
#define ZOR_API __attribute__((visibility("default")))
#endif

#endif  // TARN_EXPORT_H_
