import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { settings } from './settings'
import { syncWindowTitle } from './shell/drag'
import './styles.css'

syncWindowTitle(settings.productName)
createApp(App).use(createPinia()).mount('#app')
