// Umbrella header of the base library stand-in.
#ifndef TARN_TARN_H_
#define TARN_TARN_H_

#include "tarn/buffer.h"
#include "tarn/coding.h"
#include "tarn/database_manager.h"
#include "tarn/env.h"
#include "tarn/file.h"
#include "tarn/file_replacement.h"
#include "tarn/file_system.h"
#include "tarn/hashes.h"
#include "tarn/log.h"
#include "tarn/path.h"
#include "tarn/string.h"
#include "tarn/threading.h"
#include "tarn/utils.h"
#include "tarn/zlib.h"

#endif  // TARN_TARN_H_
