# Install layout: two ROS packages under one prefix, laid out the way catkin
# lays out an install space, so rosrun, roslaunch, rosmsg and rostopic find them
# once PREFIX/setup.bash is sourced.
#   PREFIX/lib/qornode_arm/{qornode_arm,qorsim_arm,example_commander.py}
#   PREFIX/share/qornode_arm/{package.xml,launch/*}
#   PREFIX/include/qorpkg_arm_msgs/*.h
#   PREFIX/share/qorpkg_arm_msgs/{package.xml,msg/*.msg}
#   PREFIX/lib/python3/dist-packages/qorpkg_arm_msgs/
#   PREFIX/bin/{qornode_arm,qorsim_arm}    (also on PATH)
#   PREFIX/setup.bash, PREFIX/.catkin
# Without ROS only the simulator is installed.
set(QOR_INSTALLED_EXES qorsim_arm)
if(QOR_WITH_ROS)
  list(APPEND QOR_INSTALLED_EXES qornode_arm)
endif()
install(TARGETS ${QOR_INSTALLED_EXES} RUNTIME DESTINATION lib/qornode_arm)
install(TARGETS ${QOR_INSTALLED_EXES} RUNTIME DESTINATION bin)
if(QOR_WITH_ROS)
  install(PROGRAMS examples/example_commander.py DESTINATION lib/qornode_arm)
  install(FILES package.xml DESTINATION share/qornode_arm)
  install(DIRECTORY launch/ DESTINATION share/qornode_arm/launch)

  install(DIRECTORY ${QOR_DEVEL_DIR}/include/qorpkg_arm_msgs DESTINATION include)
  install(DIRECTORY ${QOR_DEVEL_DIR}/share/qorpkg_arm_msgs DESTINATION share)
  install(DIRECTORY ${QOR_DEVEL_DIR}/lib/python3/dist-packages/qorpkg_arm_msgs
          DESTINATION lib/python3/dist-packages
          PATTERN "__pycache__" EXCLUDE)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/cmake/catkin_marker DESTINATION . RENAME .catkin)
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${PROJECT_SOURCE_DIR}/cmake/setup.bash.in\" text)
  string(REPLACE \"@PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
  file(WRITE \"\${prefix}/setup.bash\" \"\${text}\")
  message(STATUS \"Installing: \${prefix}/setup.bash\")
")
