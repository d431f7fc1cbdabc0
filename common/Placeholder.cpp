// Keeps the library non-empty until its parts land.
namespace kvt_common { int kvt_common_placeholder = 0; }
