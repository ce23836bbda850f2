// Umbrella header for modules and hosts that use Quill: the module interface
// and its exports, the host objects, the identity and insight service
// interfaces with their entity and field interfaces, and the base library
// types those interfaces name.
#ifndef QUILL_QUILL_H_
#define QUILL_QUILL_H_

#include "quill/host.h"
#include "quill/insight.h"
#include "quill/iquill.h"
#include "quill/log.h"
#include "quill/module_interface.h"
#include "tarn/buffer.h"
#include "tarn/database_manager.h"
#include "tarn/string.h"

#endif  // QUILL_QUILL_H_
