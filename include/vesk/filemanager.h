// Everything libvesk_filemanager exports.
#pragma once

#include <vesk/base64.h>
#include <vesk/chown.h>
#include <vesk/copy_file_impl.h>
#include <vesk/cp.h>
#include <vesk/default_dirs.h>
#include <vesk/mkdir.h>
#include <vesk/path_elements.h>
#include <vesk/process_killer.h>
#include <vesk/reset.h>
#include <vesk/rm.h>
