// The C++ binding peer: the task as a C++ class bound with pybind11, with a trampoline
// so Python subclasses can override run, pickling through getstate/setstate, and a
// native caller of the virtual run.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace py = pybind11;

namespace {

struct Task {
    explicit Task(int32_t value) : data(value) {}
    Task(const Task&) = default;
    Task(Task&&) = default;
    virtual ~Task() = default;
    virtual int32_t run() { return static_cast<int32_t>(static_cast<uint32_t>(data) * 2U); }
    int32_t data;
};

// Reaches a Python override of run when the instance's class defines one.
struct PyTask : Task {
    using Task::Task;
    explicit PyTask(Task&& base) : Task(std::move(base)) {}
    int32_t run() override { PYBIND11_OVERRIDE(int32_t, Task, run, ); }
};

}  // namespace

PYBIND11_MODULE(_bench_pybind, m) {
    py::class_<Task, PyTask>(m, "PybindTask")
        .def(py::init<int32_t>(), py::arg("data"))
        .def("run", &Task::run)
        .def(py::pickle([](const Task& task) { return py::make_tuple(task.data); },
                        [](const py::tuple& state) { return Task(state[0].cast<int32_t>()); }));
    // call_run(task, n): n calls of the virtual run from C++; the last result.
    m.def("call_run", [](Task& task, py::ssize_t n) {
        int32_t result = 0;
        for (py::ssize_t i = 0; i < n; ++i) result = task.run();
        return result;
    });
}
