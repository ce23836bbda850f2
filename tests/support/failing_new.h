// Global allocation operators that fail on request: the Nth allocation
// counted from Arm, that one only or every one from it on. They also count
// the bytes handed out and not yet released, and the most of them since
// StartPeak. A program that links support/failing_new.cc has them in place
// of the standard ones, for the whole program; while nothing is armed they
// are malloc and free.
//
//   QuillTest::FailingNew::Arm(3, false);  // the third allocation from here fails
//   ...
//   bool hit = QuillTest::FailingNew::Disarm();
//
// Thread-safety: the counters are atomic; arm before the calls under test.
#ifndef QUILL_TESTS_SUPPORT_FAILING_NEW_H_
#define QUILL_TESTS_SUPPORT_FAILING_NEW_H_

namespace QuillTest::FailingNew {

// From now on allocation `nth` (from 1) fails, and with `from_nth_on` every
// later one too, until Disarm.
void Arm(long nth, bool from_nth_on);
// Stops failing; true when an allocation failed since Arm.
bool Disarm();

// From now on PeakBytes tells the most bytes live at once beyond those live
// now.
void StartPeak();
long long PeakBytes();

}  // namespace QuillTest::FailingNew

#endif  // QUILL_TESTS_SUPPORT_FAILING_NEW_H_
