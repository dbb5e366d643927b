// The extension behind the vboard package: the test board's operations,
// each a short step. What a Python user meets (expect, the exceptions)
// is in vboard/__init__.py on top.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "board_call.h"
#include "board_memory.h"
#include "test_board.h"

namespace py = pybind11;
using vboard::CoreRegister;
using vboard::TestBoard;

namespace {

// Returned as py::bytes because pybind11 turns a plain std::string into a Python str by decoding
// it as UTF-8, which raises on output that is not valid UTF-8.
py::bytes bytes_of(const std::string &text) {
    return py::bytes(text);
}

// Goes by length, so zero bytes inside the data are kept. Where char is signed, the conversion to
// uint8_t wraps modulo 256: a byte held as -1 comes out as 255.
std::vector<uint8_t> data_of(py::bytes data) {
    std::string bytes = data;
    return {bytes.begin(), bytes.end()};
}

// The names are the keys Python sees, and registers() inserts them in this order, which a Python
// dict keeps.
constexpr std::pair<const char *, CoreRegister> REGISTER_NAMES[] = {
    {"r0", CoreRegister::R0},   {"r1", CoreRegister::R1},   {"r2", CoreRegister::R2},
    {"r3", CoreRegister::R3},   {"r4", CoreRegister::R4},   {"r5", CoreRegister::R5},
    {"r6", CoreRegister::R6},   {"r7", CoreRegister::R7},   {"r8", CoreRegister::R8},
    {"r9", CoreRegister::R9},   {"r10", CoreRegister::R10}, {"r11", CoreRegister::R11},
    {"r12", CoreRegister::R12}, {"sp", CoreRegister::SP},   {"lr", CoreRegister::LR},
    {"pc", CoreRegister::PC},   {"xpsr", CoreRegister::XPSR}, {"msp", CoreRegister::MSP},
    {"psp", CoreRegister::PSP}, {"primask", CoreRegister::PRIMASK}, {"basepri", CoreRegister::BASEPRI},
    {"faultmask", CoreRegister::FAULTMASK}, {"control", CoreRegister::CONTROL},
};

// Returns a snapshot: the dict does not follow the board when it runs on.
py::dict registers(TestBoard &board) {
    py::dict values;
    for (const auto &[name, which] : REGISTER_NAMES) values[name] = board.board().reg(which);
    return values;
}

py::dict statistics(TestBoard &board) {
    // Copied once, so that all the values come from the same statistics() call. The nested console
    // counters are flattened below under a console_ prefix.
    const vboard::Statistics stats = board.board().statistics();
    py::dict values;
    values["instructions"] = stats.instructions;
    values["resets"] = stats.resets;
    values["console_received"] = stats.console.received;
    values["console_delivered"] = stats.console.delivered;
    values["console_sent"] = stats.console.sent;
    values["console_lost_to_overrun"] = stats.console.lost_to_overrun;
    values["console_dropped"] = stats.console.dropped;
    values["stack_high_water"] = stats.stack_high_water;
    values["unhandled_accesses"] = stats.unhandled_accesses;
    return values;
}

// Takes either a symbol's name or an address. A name is looked up first and also passed on to
// vboard::call; an address goes without one.
uint32_t call(TestBoard &board, py::object target, const std::vector<uint32_t> &args) {
    if (py::isinstance<py::str>(target)) {
        const std::string name = target.cast<std::string>();
        auto address = board.symbol(name);
        // Reaches Python as KeyError, and keeps the empty optional from being dereferenced below.
        if (!address) throw py::key_error("no symbol " + name);
        return vboard::call(board.board(), *address, args, name);
    }
    // Anything that does not convert to uint32_t fails in the cast and raises in Python:
    // 0xFFFFFFFF is the highest address accepted, 0x100000000 is refused.
    return vboard::call(board.board(), target.cast<uint32_t>(), args);
}

}  // namespace

// The name given here has to match the built extension's file name, or the import finds no init
// function. Several of the lambdas below create Python objects, which needs the interpreter's
// lock, so a binding that gives the lock up, as run_until does, must not touch any meanwhile.
PYBIND11_MODULE(_vboard, module) {
    module.doc() = "The virtual board's engine for the vboard package";
    // With OSError as its base, Python code that catches OSError catches a bad image as well.
    py::register_exception<vboard::ImageError>(module, "ImageError", PyExc_OSError);

    py::enum_<TestBoard::Stop>(module, "Stop")
        .value("OUTPUT", TestBoard::Stop::OUTPUT)
        .value("IDLE", TestBoard::Stop::IDLE)
        .value("LOCKUP", TestBoard::Stop::LOCKUP)
        .value("EXIT", TestBoard::Stop::EXIT)
        .value("DEADLINE", TestBoard::Stop::DEADLINE);

    // The Python object owns its TestBoard: the factory returns a unique_ptr, which is pybind11's
    // default holder. None of the arguments has a default, so the caller must give all six.
    py::class_<TestBoard>(module, "Engine")
        .def(py::init([](const std::string &image, uint32_t external_ram, std::vector<std::string> load,
                         bool realtime, bool semihosting, std::string semihosting_root) {
                 // The options are filled by position, so this order must follow the members of
                 // TestBoardOptions; swapping the two neighbouring bools would still compile.
                 return std::make_unique<TestBoard>(vboard::TestBoardOptions{
                     image, external_ram, std::move(load), realtime, semihosting, std::move(semihosting_root)});
             }),
             py::arg("image"), py::arg("external_ram"), py::arg("load"), py::arg("realtime"), py::arg("semihosting"),
             py::arg("semihosting_root"))
        .def("send", [](TestBoard &board, py::bytes data) { board.send(std::string(data)); })
        // The engine runs without the interpreter's lock, so that boards
        // in other threads go on meanwhile.
        .def("run_until", &TestBoard::run_until, py::call_guard<py::gil_scoped_release>())
        .def("take_output", [](TestBoard &board) { return bytes_of(board.take_output()); })
        .def("take_program_output", [](TestBoard &board) { return bytes_of(board.take_program_output()); })
        .def("reset", &TestBoard::reset)
        .def("read", [](TestBoard &board, uint32_t address, uint32_t length) {
            // py::bytes copies the data, so the result stays valid after this local buffer is
            // gone. The cast is needed because its constructor takes char pointers.
            auto bytes = vboard::read_memory(board.board(), address, length);
            return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        })
        .def("write", [](TestBoard &board, uint32_t address, py::bytes data) {
            // The length written is that of the bytes object; the caller passes no separate count.
            vboard::write_memory(board.board(), address, data_of(data));
        })
        .def("call", &call)
        .def("registers", &registers)
        .def("statistics", &statistics)
        .def_property_readonly("now_ns", &TestBoard::now_ns)
        .def_property_readonly("instructions", [](TestBoard &board) { return board.board().instructions(); })
        .def_property_readonly("exit_status", &TestBoard::exit_status)
        .def_property_readonly("lockup_reason", &TestBoard::lockup_reason)
        .def("lockup_report", &TestBoard::lockup_report)
        .def("notices", &TestBoard::notices);
}
