// A static initialiser that holds a pointer: linked like the kernel image, it needs a run-time
// relocation, and the image builder must refuse it.
extern const char sample_text[];
const char sample_text[] = "x";
extern const char* const sample_pointer;
[[gnu::used]] const char* const sample_pointer = sample_text;
