#pragma once

#include <tarnlow/camera_processes.hpp>
#include <tarnlow/change.hpp>
#include <tarnlow/core_audio_processes.hpp>
#include <tarnlow/input_holder.hpp>
#include <tarnlow/permissions.hpp>
