/* PLACEHOLDER: public header for native callers of MyTask, filled by its own change. */
#pragma once
