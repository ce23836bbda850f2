// Thread-safety annotations for clang's -Wthread-safety analysis.
//
// A lockable type is marked TARN_CAPABILITY("mutex"); its scoped guard is
// TARN_SCOPED_CAPABILITY. State a lock protects is TARN_GUARDED_BY(lock) (or
// TARN_PT_GUARDED_BY for what a pointer points at); a function that must be
// called with the lock held is TARN_REQUIRES(lock), one that takes it itself is
// TARN_EXCLUDES(lock). On compilers without the attributes every macro expands
// to nothing, so annotated code builds everywhere and is checked under clang.
#ifndef TARN_THREAD_ANNOTATIONS_H_
#define TARN_THREAD_ANNOTATIONS_H_

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define TARN_THREAD_ANNOTATION_(x) __attribute__((x))
#endif
#endif
#ifndef TARN_THREAD_ANNOTATION_
#define TARN_THREAD_ANNOTATION_(x)
#endif

#define TARN_CAPABILITY(name) TARN_THREAD_ANNOTATION_(capability(name))
#define TARN_SCOPED_CAPABILITY TARN_THREAD_ANNOTATION_(scoped_lockable)
#define TARN_GUARDED_BY(x) TARN_THREAD_ANNOTATION_(guarded_by(x))
#define TARN_PT_GUARDED_BY(x) TARN_THREAD_ANNOTATION_(pt_guarded_by(x))
#define TARN_ACQUIRED_BEFORE(...) TARN_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define TARN_ACQUIRED_AFTER(...) TARN_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define TARN_REQUIRES(...) TARN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define TARN_REQUIRES_SHARED(...) TARN_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define TARN_ACQUIRE(...) TARN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define TARN_ACQUIRE_SHARED(...) TARN_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define TARN_RELEASE(...) TARN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TARN_RELEASE_SHARED(...) TARN_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define TARN_TRY_ACQUIRE(...) TARN_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TARN_EXCLUDES(...) TARN_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define TARN_ASSERT_CAPABILITY(x) TARN_THREAD_ANNOTATION_(assert_capability(x))
#define TARN_RETURN_CAPABILITY(x) TARN_THREAD_ANNOTATION_(lock_returned(x))
#define TARN_NO_THREAD_SAFETY_ANALYSIS TARN_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // TARN_THREAD_ANNOTATIONS_H_
