# The AML interpreter over hand-assembled byte code and over the DSDTs
# QEMU's two machines provide.
set(aml_sources drivers/acpi/aml/namespace.cc drivers/acpi/aml/exec.cc drivers/acpi/aml/ops.cc
                drivers/acpi/aml/fields.cc drivers/acpi/aml/sync.cc drivers/acpi/aml/load.cc
                drivers/acpi/table_manager.cc)
vorix_host_test(aml_test TESTS aml_test.cc aml_dsdt_test.cc acpi_utils_test.cc
  KERNEL ${aml_sources} drivers/acpi/aml/api.cc drivers/acpi/aml/startup.cc drivers/acpi/utils.cc
         drivers/acpi/atomicio.cc drivers/acpi/gpe.cc drivers/acpi/osc.cc
         drivers/acpi/pci_link.cc drivers/acpi/aml/resources.cc drivers/acpi/osl_pci.cc)
target_compile_definitions(aml_test PRIVATE VORIX_ACPI_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/data/acpi")
