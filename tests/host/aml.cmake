# The AML interpreter over hand-assembled byte code and over the DSDTs
# QEMU's two machines provide.
set(aml_sources drivers/acpi/aml/namespace.cc drivers/acpi/aml/exec.cc drivers/acpi/aml/ops.cc
                drivers/acpi/aml/fields.cc drivers/acpi/aml/sync.cc)
vorix_host_test(aml_test TESTS aml_test.cc KERNEL ${aml_sources})
