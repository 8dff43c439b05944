# Install layout: two ROS packages under one prefix, laid out the way catkin
# lays out an install space, so rosrun, roslaunch, rosmsg and rostopic find them
# once PREFIX/setup.bash is sourced.
#   PREFIX/lib/qornode_arm/{qornode_arm,qorsim_arm,example_commander.py,arm_monitor.py}
#   PREFIX/share/qornode_arm/{package.xml,launch/*}
#   PREFIX/include/qorpkg_arm_msgs/*.h
#   PREFIX/share/qorpkg_arm_msgs/{package.xml,msg/*.msg}
#   PREFIX/lib/python3/dist-packages/qorpkg_arm_msgs/
#   PREFIX/bin/{qornode_arm,qorsim_arm}    (also on PATH)
#   PREFIX/setup.bash, PREFIX/.catkin
foreach(exe qornode_arm qorsim_arm)
  if(TARGET ${exe})
    install(TARGETS ${exe} RUNTIME DESTINATION lib/qornode_arm)
    install(TARGETS ${exe} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(PROGRAMS examples/example_commander.py examples/arm_monitor.py DESTINATION lib/qornode_arm)
install(FILES package.xml DESTINATION share/qornode_arm)
install(DIRECTORY launch/ DESTINATION share/qornode_arm/launch)

install(DIRECTORY ${QOR_DEVEL_DIR}/include/qorpkg_arm_msgs DESTINATION include OPTIONAL)
install(DIRECTORY ${QOR_DEVEL_DIR}/share/qorpkg_arm_msgs DESTINATION share OPTIONAL)
install(DIRECTORY ${QOR_DEVEL_DIR}/lib/python3/dist-packages/qorpkg_arm_msgs
        DESTINATION lib/python3/dist-packages OPTIONAL
        PATTERN "__pycache__" EXCLUDE)

install(FILES ${PROJECT_SOURCE_DIR}/cmake/catkin_marker DESTINATION . RENAME .catkin)
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${PROJECT_SOURCE_DIR}/cmake/setup.bash.in\" text)
  string(REPLACE \"@PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
  file(WRITE \"\${prefix}/setup.bash\" \"\${text}\")
  message(STATUS \"Installing: \${prefix}/setup.bash\")
")
