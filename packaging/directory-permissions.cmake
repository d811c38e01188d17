# Run by CPack on its staging tree before it builds the Debian package:
# every directory 0755, as Debian wants, whatever umask the tree was
# installed under (CPack makes the directories above each file itself).
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type d -exec chmod 0755 {} +
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not set the directories' permissions in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
